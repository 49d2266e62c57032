// What the cache keeps of a thread that the daemon has deleted.

import type { Query, QueryCacheNotifyEvent, QueryClient } from '@tanstack/react-query';

import {
  ARTIFACTS,
  ATTACH_WIZARD,
  CHAT,
  droppedReads,
  HOME,
  ISSUE,
  ISSUES,
  LOOPS,
  NEEDS_YOU,
  SETUP_CHECKLIST,
  THREAD_ISSUES,
  THREAD_SETTINGS,
  WORKSPACES,
} from './endpoints';
import type { IssueList } from './types';

/** The reads that belong to one thread, keyed by its `threadId`. */
const THREAD_TEMPLATES: readonly unknown[] = [
  CHAT,
  NEEDS_YOU,
  THREAD_ISSUES,
  ARTIFACTS,
  THREAD_SETTINGS,
  LOOPS,
];

/** The lists that may name a thread or count it. */
const LISTS = [HOME, SETUP_CHECKLIST, ISSUES, WORKSPACES, ATTACH_WIZARD];

const params = (query: Query): Record<string, unknown> =>
  (query.queryKey[1] as Record<string, unknown> | undefined) ?? {};

/** The issues of `threadId` that any cached list names. */
function issuesOf(client: QueryClient, threadId: string): Set<string> {
  const ids = new Set<string>();
  for (const query of client.getQueryCache().getAll()) {
    const [template] = query.queryKey;
    const ofThread = template === THREAD_ISSUES && params(query).threadId === threadId;
    if (template !== ISSUES && !ofThread) continue;
    const list = query.state.data as Partial<IssueList> | undefined;
    if (!Array.isArray(list?.groups)) continue;
    for (const item of [...list.groups.flatMap((group) => group.items), ...(list.archived ?? [])]) {
      if (ofThread || item.threadId === threadId) ids.add(item.issueId);
    }
  }
  return ids;
}

/**
 * Forgets `threadId` once the daemon has deleted it: every list that may show it is fetched
 * again (a screen keeps its last answer until the new one arrives), and the thread's own reads
 * are cancelled and dropped without being fetched again, so that no screen on its way out can
 * ask for the deleted thread and be told that it is not found.
 *
 * A read still watched is dropped only when its last watcher goes: dropped under a watcher, it
 * would leave that watcher on an answer that nothing updates, or have it fetched again at its
 * next render.
 */
export function forgetThread(client: QueryClient, threadId: string): void {
  const cache = client.getQueryCache();
  const issues = issuesOf(client, threadId);
  const belongs = (query: Query) => {
    const [template] = query.queryKey;
    if (template === ISSUE) return issues.has(String(params(query).issueId));
    return THREAD_TEMPLATES.includes(template) && params(query).threadId === threadId;
  };

  const watched = new Set<Query>();
  for (const query of cache.findAll({ predicate: belongs })) {
    droppedReads.add(query);
    if (query.getObserversCount() === 0) cache.remove(query);
    else watched.add(query);
  }
  void client.cancelQueries({ predicate: (query) => watched.has(query) });
  if (watched.size > 0) {
    const unsubscribe = cache.subscribe((event: QueryCacheNotifyEvent) => {
      if (event.type !== 'observerRemoved' || !watched.has(event.query)) return;
      if (event.query.getObserversCount() > 0) return;
      watched.delete(event.query);
      cache.remove(event.query);
      if (watched.size === 0) unsubscribe();
    });
  }

  for (const template of LISTS) void client.invalidateQueries({ queryKey: [template] });
}
