import { describe, expect, it } from 'vitest';

import { ServiceRegistry, type Binding } from './registry';
import type { Token } from './tokens';

const token = <T>(name: string): Token<T> => Object.freeze({ name });

describe('ServiceRegistry', () => {
  it('makes one instance per token, after its dependencies in declared order', () => {
    const order: string[] = [];
    const clock = token<{ now: number }>('Clock');
    const log = token<string[]>('Log');
    const greeter = token<{ greet: () => string }>('Greeter');
    const bindings: Binding[] = [
      {
        token: greeter,
        dependsOn: [clock, log],
        create: ((c: { now: number }, l: string[]) => {
          order.push('greeter');
          return { greet: () => `${c.now}:${l.length}` };
        }) as never,
      },
      { token: clock, create: () => (order.push('clock'), { now: 7 }) },
      { token: log, create: () => (order.push('log'), []) },
    ];
    const registry = new ServiceRegistry().load(bindings);
    expect(registry.resolve(greeter).greet()).toBe('7:0');
    expect(registry.resolve(greeter)).toBe(registry.resolve(greeter));
    expect(order).toEqual(['clock', 'log', 'greeter']);
  });

  it('names the missing binding and the circular dependency', () => {
    const a = token('A');
    const b = token('B');
    const registry = new ServiceRegistry().load([
      { token: a, dependsOn: [b], create: () => 'a' },
      { token: b, dependsOn: [a], create: () => 'b' },
    ]);
    expect(() => registry.resolve(a)).toThrow('Dependência circular: "A"');
    expect(() => new ServiceRegistry().resolve(token('Lost'))).toThrow(
      'Sem binding para "Lost" — o environment carregou esse token? (services/registry)',
    );
  });

  it('tells two tokens of one name apart', () => {
    const first = token<number>('Same');
    const second = token<number>('Same');
    const registry = new ServiceRegistry().load([
      { token: first, create: () => 1 },
      { token: second, create: () => 2 },
    ]);
    expect([registry.resolve(first), registry.resolve(second)]).toEqual([1, 2]);
  });
});
