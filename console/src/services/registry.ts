import type { Token } from './tokens';

/** How one token's instance is made, from the instances of the tokens it names first. */
export interface Binding<T = unknown> {
  token: Token<T>;
  dependsOn?: Token<unknown>[];
  create: (...dependencies: never[]) => T;
}

export function bind<T>(token: Token<T>, create: () => T): Binding<T> {
  return { token, create };
}

/** Resolves each service once, on first use, for the life of the page. */
export class ServiceRegistry {
  #bindings = new Map<Token<unknown>, Binding>();
  #instances = new Map<Token<unknown>, unknown>();
  #resolving = new Set<Token<unknown>>();

  load(bindings: Binding[]): this {
    for (const binding of bindings) this.#bindings.set(binding.token, binding);
    return this;
  }

  resolve<T>(token: Token<T>): T {
    if (this.#instances.has(token)) return this.#instances.get(token) as T;

    const binding = this.#bindings.get(token);
    if (!binding) {
      throw new Error(
        `Sem binding para "${token.name}" — o environment carregou esse token? (services/registry)`,
      );
    }
    if (this.#resolving.has(token)) throw new Error(`Dependência circular: "${token.name}"`);

    this.#resolving.add(token);
    try {
      const dependencies = (binding.dependsOn ?? []).map((dependency) => this.resolve(dependency));
      const instance = (binding.create as (...values: unknown[]) => T)(...dependencies);
      this.#instances.set(token, instance);
      return instance;
    } finally {
      this.#resolving.delete(token);
    }
  }
}
