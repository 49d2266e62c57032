// Attaching and deleting threads; their chat, stops and artifacts.

import { newThread, PROVIDERS } from '../data/records.js';
import { found, refuseUnless, send } from '../http.js';
import { threadSummary, workingIssues } from '../views.js';

async function attach(world, { body: { contactRef: contact, workspaceId, providers } }) {
  refuseUnless((await world.connectedChannels()).length > 0, 'NO_CHANNEL_CONNECTED');
  const attached = world.threads.some(({ externalId }) => externalId === contact.externalId);
  refuseUnless(!attached, 'THREAD_ALREADY_ATTACHED', 409);

  const workspace = world.workspaces.find((candidate) => candidate.workspaceId === workspaceId);
  found(workspace, 'WORKSPACE_NOT_FOUND');

  refuseUnless(providers?.length > 0, 'NO_PROVIDER_SELECTED');
  for (const chosen of providers) {
    const provider = PROVIDERS.find(({ name }) => name === chosen);
    refuseUnless(provider?.status === 'DETECTED', 'PROVIDER_NOT_DETECTED');
    refuseUnless(!provider.comingSoon, 'PROVIDER_COMING_SOON');
  }

  const thread = newThread({ contact, workspace, providers });
  world.threads.push(thread);
  return { threadId: thread.threadId };
}

function remove(world, { params }) {
  const thread = world.thread(params.threadId);
  const busy = workingIssues(thread).length > 0 || thread.stops.some((stop) => !stop.resolved);
  refuseUnless(!busy, 'THREAD_HAS_ACTIVE_WORK', 409);
  world.threads = world.threads.filter((other) => other !== thread);
}

function chat(world, { params }) {
  const thread = world.thread(params.threadId);
  const { paused, mentionGate, transcript } = thread;
  const composerMode = paused ? 'DIRECT' : 'STEER';
  return { thread: threadSummary(thread), paused, mentionGate, transcript, composerMode };
}

function steer(world, { params, body }) {
  const thread = world.thread(params.threadId);
  refuseUnless(!thread.paused, 'THREAD_PAUSED', 409);
  world.addEntry(thread, { kind: 'WHISPER', text: body.text });
}

function replyDirectly(world, { params, body }) {
  const thread = world.thread(params.threadId);
  refuseUnless(thread.paused, 'THREAD_NOT_PAUSED', 409);
  world.addEntry(thread, { kind: 'DIRECT', text: body.text });
}

function resolveStop(world, { params: { stopId }, body: { resolution } }) {
  const hasId = (stop) => stop.stopId === stopId;
  const thread = world.threads.find(({ stops }) => stops.some(hasId));
  const stop = found(thread?.stops.find(hasId), 'STOP_NOT_FOUND');
  refuseUnless(!stop.resolved, 'STOP_ALREADY_RESOLVED', 409);
  refuseUnless(stop.availableResolutions.includes(resolution), 'RESOLUTION_NOT_APPLICABLE');

  stop.resolved = true;
  if (resolution === 'TAKE_OVER') thread.paused = true;
  for (const issue of thread.issues.filter(({ status }) => status === 'NEEDS_INPUT')) {
    issue.status = resolution === 'DENY' ? 'COMPLETED' : 'WORKING';
    issue.meta = undefined;
  }
  world.addEntry(thread, { kind: 'ACTION', text: `Resolved: ${stop.title}` });
  world.emit('integration.thread.stop_resolved', { threadId: thread.threadId, stopId });
}

function artifactContent(world, { params }, response) {
  const { artifacts } = world.thread(params.threadId);
  const artifact = artifacts.find(({ artifactId }) => artifactId === params.artifactId);
  refuseUnless(artifact?.kind !== 'LINK', 'ARTIFACT_NOT_PREVIEWABLE');

  const { contentType, bytes } = found(artifact?.content, 'ARTIFACT_NOT_FOUND');
  send(response, 200, contentType, bytes);
}

const setPaused = (paused) => (world, request) => {
  world.thread(request.params.threadId).paused = paused;
};

export const threadRoutes = {
  'POST /v1/threads': attach,
  'DELETE /v1/threads/:threadId': remove,
  'GET /v1/threads/:threadId/chat': chat,
  'POST /v1/threads/:threadId/steer': steer,
  'POST /v1/threads/:threadId/direct': replyDirectly,
  'POST /v1/threads/:threadId/pause': setPaused(true),
  'POST /v1/threads/:threadId/resume': setPaused(false),
  'POST /v1/stops/:stopId/resolve': resolveStop,
  'GET /v1/threads/:threadId/artifacts/:artifactId/content': artifactContent,

  'GET /v1/threads/:threadId/needs-you': (world, { params }) => ({
    stops: world.thread(params.threadId).stops.filter((stop) => !stop.resolved),
  }),

  'GET /v1/threads/:threadId/artifacts': (world, { params }) => ({
    artifacts: world
      .thread(params.threadId)
      .artifacts.map((artifact) => ({ ...artifact, content: undefined })),
  }),
};
