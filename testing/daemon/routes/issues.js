// Issues, across threads and within one, and their terminal streams.

import { timeText } from '../data/records.js';
import { refuseUnless } from '../http.js';
import { issueItem, issueList } from '../views.js';

function overview(world, { query }) {
  const issues = world.threads.flatMap((thread) =>
    thread.issues.map((issue) => ({ ...issue, thread })),
  );
  const { statsLine, groups, archived } = issueList(issues, ({ thread, ...issue }) => ({
    ...issueItem(issue),
    threadId: thread.threadId,
    threadDisplayName: thread.displayName,
  }));

  return {
    statsLine: { ...statsLine, archived: archived.length },
    groups,
    archived: query.includeArchived === 'true' ? archived : [],
  };
}

function detail(world, { params: { issueId } }) {
  const { thread, issue } = world.issue(issueId);
  return {
    issue: issueItem(issue),
    terminalLog: issue.terminalLog,
    routedMessages: thread.transcript
      .filter((entry) => entry.issueId === issueId)
      .map(({ entryId, kind, text, at }) => ({ entryId, kind, text, at })),
  };
}

function archive(world, { params: { issueId } }) {
  const { thread, issue } = world.issue(issueId);
  refuseUnless(!issue.archived, 'ISSUE_ALREADY_ARCHIVED', 409);
  issue.archived = true;
  world.emit('integration.issue.archived', { threadId: thread.threadId, issueId });
}

function steer(world, { params: { issueId }, body: { text } }) {
  const { thread, issue } = world.issue(issueId);
  refuseUnless(!issue.archived, 'ISSUE_ARCHIVED', 409);
  world.addEntry(thread, { kind: 'WHISPER', text, issueId });

  const name = 'browser.terminal_action_detected';
  world.terminal(issueId).publish({ name, issueId, tool: 'Steer', input: text, at: timeText() });
}

export const issueRoutes = {
  'GET /v1/issues': overview,
  'GET /v1/issues/:issueId': detail,
  'POST /v1/issues/:issueId/archive': archive,
  'POST /v1/issues/:issueId/steer': steer,

  'GET /v1/threads/:threadId/issues': (world, { params }) =>
    issueList(world.thread(params.threadId).issues),

  'GET /v1/terminal/sessions/:issueId/stream': (world, { params }, response) => {
    const { issue } = world.issue(params.issueId);
    world.terminal(issue.issueId).attach(response);
  },
};
