// Which cached answers of one thread each live event makes stale.

import { ARTIFACTS, CHAT, ISSUE, NEEDS_YOU, THREAD_ISSUES } from '@/api/endpoints';
import type { ServerEvent } from '@/api/types';

export const THREAD_EVENTS = [
  'integration.thread.message_ingested',
  'integration.orchestrator.replied',
  'integration.thread.stop_raised',
  'integration.thread.stop_resolved',
  'integration.issue.created',
  'integration.issue.opened',
  'integration.issue.completed',
  'integration.issue.archived',
  'integration.artifact.recorded',
] as const;

const STALE_BY_EVENT: Record<(typeof THREAD_EVENTS)[number], readonly string[]> = {
  'integration.thread.message_ingested': [CHAT],
  'integration.orchestrator.replied': [CHAT],
  'integration.thread.stop_raised': [NEEDS_YOU, CHAT, THREAD_ISSUES],
  'integration.thread.stop_resolved': [NEEDS_YOU, CHAT, THREAD_ISSUES],
  'integration.issue.created': [CHAT, THREAD_ISSUES],
  'integration.issue.opened': [CHAT, THREAD_ISSUES],
  'integration.issue.completed': [CHAT, THREAD_ISSUES, ISSUE],
  'integration.issue.archived': [CHAT, THREAD_ISSUES, ISSUE],
  'integration.artifact.recorded': [ARTIFACTS],
};

/** The query keys to mark stale for `event` on the page of `threadId`; none for another thread. */
export function staleKeys(event: ServerEvent, threadId: string): (readonly unknown[])[] {
  const payload = event.payload as { threadId?: unknown; issueId?: unknown };
  if (payload?.threadId !== threadId) return [];
  const templates = STALE_BY_EVENT[event.name as keyof typeof STALE_BY_EVENT] ?? [];
  return templates.flatMap((template): (readonly unknown[])[] => {
    if (template !== ISSUE) return [[template, { threadId }]];
    return typeof payload.issueId === 'string' ? [[ISSUE, { issueId: payload.issueId }]] : [];
  });
}
