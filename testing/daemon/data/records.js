// The stored records with their defaults, and the facts that are the same in every data set.

import { randomUUID } from 'node:crypto';

const MODELS = { CLAUDE_CODE: ['DEFAULT', 'SONNET', 'OPUS', 'HAIKU'] };

export const PROVIDERS = [
  {
    name: 'CLAUDE_CODE',
    status: 'DETECTED',
    binaryPath: '/opt/homebrew/bin/claude',
    version: '2.1.4',
    comingSoon: false,
  },
  { name: 'CODEX', status: 'NOT_INSTALLED', comingSoon: false },
  { name: 'OPENCODE', status: 'DETECTED', binaryPath: '/usr/local/bin/opencode', comingSoon: true },
];

export const CONTACTS = [
  ['Storefront team', 'GROUP'],
  ['Marina Duarte', 'USER'],
  ['Billing on-call', 'GROUP'],
  ['Tomás Ribeiro', 'USER'],
  ['Helena Costa', 'USER'],
  ['Design reviews', 'GROUP'],
  ['Rafael Nogueira', 'USER'],
  ['Release announcements', 'BROADCAST'],
].map(([displayName, kind], index) => ({ externalId: `55115550100${index}`, displayName, kind }));

/** ISO 8601 to the second, `minutesAgo` before now. */
export function timeText(minutesAgo = 0) {
  return new Date(Date.now() - minutesAgo * 60_000).toISOString().replace(/\.\d+/, '');
}

export function newWorkspace(path, badges) {
  return { workspaceId: randomUUID(), path, badges };
}

export function newEntry(fields) {
  return { entryId: randomUUID(), ...fields };
}

export function newIssue(fields) {
  return { issueId: randomUUID(), archived: false, terminalLog: [], ...fields };
}

export function newStop(fields) {
  return { stopId: randomUUID(), raisedAt: timeText(), resolved: false, ...fields };
}

export function newArtifact(fields) {
  return { artifactId: randomUUID(), meta: '', recordedAt: timeText(), ...fields };
}

export function newLoop(fields) {
  return { loopId: randomUUID(), enabled: true, ...fields };
}

export function newParticipant(name, source, canInvoke) {
  return { participantId: randomUUID(), name, source, canInvoke };
}

function boundProvider(provider) {
  const { comingSoon } = PROVIDERS.find(({ name }) => name === provider);
  return { provider, comingSoon, model: 'DEFAULT', models: MODELS[provider] ?? [] };
}

export function newThread({ contact, workspace, providers = ['CLAUDE_CODE'], ...fields }) {
  return {
    threadId: randomUUID(),
    externalId: contact.externalId,
    displayName: contact.displayName,
    workspacePath: workspace.path,
    providers: providers.map(boundProvider),
    participants: [newParticipant(contact.displayName, 'WhatsApp', true)],
    paused: false,
    mentionGate: { enabled: false },
    bufferSize: '50',
    customPrompt: '',
    transcript: [],
    issues: [],
    stops: [],
    artifacts: [],
    loops: [],
    ...fields,
  };
}
