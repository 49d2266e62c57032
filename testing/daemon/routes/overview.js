// Home, set-up, workspaces, settings and the console-wide event stream.

import { existsSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { CONTACTS, newWorkspace, PROVIDERS } from '../data/records.js';
import { refuseUnless } from '../http.js';
import { threadSummary, workingIssues } from '../views.js';

const LATEST_ACTIVITY_ITEMS = 4;
const BADGE_FOLDERS = { GIT: '.git', CLAUDE_PROJECT: '.claude' };

function needsYou(threads) {
  for (const { threadId, displayName, stops } of threads) {
    const stopKinds = stops.filter((stop) => !stop.resolved).map((stop) => stop.kind);
    if (stopKinds.length > 0) return { threadId, threadDisplayName: displayName, stopKinds };
  }
  return undefined;
}

function latestActivity(threads) {
  return threads
    .flatMap(({ threadId, transcript }) =>
      transcript
        .slice(-LATEST_ACTIVITY_ITEMS)
        .map(({ kind, text, at }) => ({ kind, subtitle: text, threadId, at })),
    )
    .sort((a, b) => b.at.localeCompare(a.at))
    .slice(0, LATEST_ACTIVITY_ITEMS);
}

async function home(world) {
  const threads = world.threads.map(threadSummary);
  const issues = world.threads.flatMap((thread) => thread.issues);
  return {
    agentsRunningNow: world.threads.flatMap(workingIssues).length,
    needsYou: needsYou(world.threads),
    threads,
    activeSessions: threads.filter(({ status }) => status !== 'IDLE'),
    latestActivity: latestActivity(world.threads),
    today: {
      issuesOpened: issues.length,
      issuesClosed: issues.filter(({ status }) => status === 'COMPLETED').length,
      medianResponseSeconds: issues.length > 0 ? 48 : 0,
    },
    channels: await world.channels(),
  };
}

async function attachWizard(world, { query }) {
  const channels = await world.connectedChannels();
  const search = (query.search ?? '').toLowerCase();
  const matching = CONTACTS.filter(({ displayName }) => displayName.toLowerCase().includes(search));

  return {
    noChannelConnected: channels.length === 0,
    channels,
    contacts: channels.flatMap(({ channelId }) =>
      matching.map((contact) => ({
        ...contact,
        channelId,
        alreadyAttached: world.threads.some(({ externalId }) => externalId === contact.externalId),
      })),
    ),
    contactsNextCursor: null,
    workspaces: world.workspaces,
    providers: PROVIDERS.map(({ name, status, comingSoon }) => ({
      provider: name,
      status,
      comingSoon,
      available: status === 'DETECTED' && !comingSoon,
    })),
  };
}

function addWorkspace(world, { body: { path } }) {
  const known = world.workspaces.some((workspace) => workspace.path === path);
  refuseUnless(!known, 'WORKSPACE_ALREADY_REGISTERED', 409);
  refuseUnless(existsSync(path), 'PATH_NOT_FOUND');
  refuseUnless(statSync(path).isDirectory(), 'PATH_NOT_A_DIRECTORY');

  const badges = Object.keys(BADGE_FOLDERS).filter((badge) =>
    existsSync(join(path, BADGE_FOLDERS[badge])),
  );
  world.workspaces.push(newWorkspace(path, badges));
}

export const overviewRoutes = {
  'GET /v1/ui/events': (world, _request, response) => world.events.attach(response),
  'GET /v1/ui/home': home,
  'GET /v1/ui/attach-thread-wizard': attachWizard,
  'POST /v1/workspaces': addWorkspace,

  'GET /v1/ui/setup-checklist': async (world) => ({
    channelDone: (await world.connectedChannels()).length > 0,
    workspaceDone: world.workspaces.length > 0,
    threadDone: world.threads.length > 0,
  }),

  'GET /v1/workspaces': ({ workspaces, threads }) => ({
    workspaces: workspaces.map((workspace) => ({
      ...workspace,
      threadCount: threads.filter(({ workspacePath }) => workspacePath === workspace.path).length,
    })),
  }),

  'GET /v1/ui/settings': ({ dataDir }) => ({ general: { dataDir }, appVersion: '0.1.0' }),
  'GET /v1/terminal/providers': () => ({ providers: PROVIDERS }),
};
