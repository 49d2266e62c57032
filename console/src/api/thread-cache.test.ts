import { QueryClient, QueryObserver } from '@tanstack/react-query';
import { describe, expect, it } from 'vitest';

import { queries } from './endpoints';
import { forgetThread } from './thread-cache';

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('forgetting a deleted thread', () => {
  it('refetches the lists, never fetches its own reads again, and drops each once nobody watches it', async () => {
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const fetches = new Map<string, number>();
    // The console's own reads, with their keys and rules, answered here and counted.
    const watch = (options: { queryKey: readonly unknown[] }, data: unknown = {}) => {
      const name = JSON.stringify(options.queryKey);
      const observer = new QueryObserver(client, {
        ...options,
        queryFn: () => {
          fetches.set(name, (fetches.get(name) ?? 0) + 1);
          return data;
        },
      } as never);
      return { name, stop: observer.subscribe(() => {}) };
    };
    const chat = watch(queries.chat('t1'));
    const other = watch(queries.chat('t2'));
    const home = watch(queries.home());
    const issues = watch(queries.threadIssues('t1'), {
      groups: [{ status: 'WORKING', items: [{ issueId: 'i1' }] }],
      archived: [],
    });
    for (const options of [queries.threadSettings('t1'), queries.issue('i1'), queries.issue('i9')])
      client.setQueryData(options.queryKey, {} as never);
    await tick();
    issues.stop();
    const count = (name: string) => fetches.get(name) ?? 0;
    const before = { chat: count(chat.name), other: count(other.name), home: count(home.name) };

    forgetThread(client, 't1');
    await tick();
    const cached = (options: { queryKey: readonly unknown[] }) =>
      client.getQueryCache().find({ queryKey: options.queryKey, exact: true });
    // What nobody watches is gone at once, the thread's issue details included.
    expect(cached(queries.threadSettings('t1'))).toBeUndefined();
    expect(cached(queries.threadIssues('t1'))).toBeUndefined();
    expect(cached(queries.issue('i1'))).toBeUndefined();
    expect(cached(queries.issue('i9'))).toBeDefined();
    // A read still watched stays for its watcher and is not fetched, not even on focus or when
    // marked stale; another thread's read and the lists are.
    client.getQueryCache().onFocus();
    await client.invalidateQueries({ queryKey: [queries.chat('t1').queryKey[0]] });
    await tick();
    expect(count(chat.name)).toBe(before.chat);
    expect(count(other.name)).toBeGreaterThan(before.other);
    expect(count(home.name)).toBeGreaterThan(before.home);

    chat.stop();
    expect(cached(queries.chat('t1'))).toBeUndefined();
    other.stop();
    home.stop();
  });
});
