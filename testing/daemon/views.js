// The records that the console reads, derived from the stored ones.

const ISSUE_STATUSES = ['NEEDS_INPUT', 'WORKING', 'COMPLETED'];
const MINUTE_MS = 60_000;

export function workingIssues(thread) {
  return thread.issues.filter((issue) => issue.status === 'WORKING' && !issue.archived);
}

function threadStatus(thread) {
  if (thread.paused) return 'PAUSED';
  if (thread.stops.some((stop) => !stop.resolved)) return 'NEEDS_ATTENTION';
  return workingIssues(thread).length > 0 ? 'RUNNING' : 'IDLE';
}

function lastActivity(thread) {
  const at = thread.transcript.at(-1)?.at;
  if (!at) return 'just attached';

  const minutes = Math.floor((Date.now() - Date.parse(at)) / MINUTE_MS);
  if (minutes < 1) return 'just now';
  return minutes < 60 ? `${minutes} min ago` : `${Math.floor(minutes / 60)} h ago`;
}

export function threadSummary(thread) {
  const { threadId, displayName, workspacePath } = thread;
  return {
    threadId,
    displayName,
    workspacePath,
    channelKind: 'WHATSAPP',
    providers: thread.providers.map(({ provider }) => provider),
    status: threadStatus(thread),
    lastActivity: lastActivity(thread),
  };
}

export function issueItem({ issueId, key, title, status, meta }) {
  return { issueId, key, title, status, meta };
}

/** Groups `issues` by status; `toItem` gives the record that is listed for each. */
export function issueList(issues, toItem = issueItem) {
  const groups = ISSUE_STATUSES.map((status) => ({
    status,
    items: issues.filter((issue) => !issue.archived && issue.status === status).map(toItem),
  }));
  const [awaitingInput, working, completed] = groups.map(({ items }) => items.length);
  const archived = issues.filter((issue) => issue.archived).map(toItem);
  return { statsLine: { awaitingInput, working, completed }, groups, archived };
}
