// Routes that the real daemon lacks: with them a test or a developer plays the outside world.

import { newArtifact, newStop, timeText } from '../data/records.js';
import { found } from '../http.js';

/** The answer that was laid down for this call, if any. The one laid down last wins. */
export function takeCannedAnswer(world, { method, path }) {
  const canned = world.cannedAnswers.findLast(
    (answer) => answer.method === method && answer.path === path && answer.times > 0,
  );
  if (canned) canned.times -= 1;
  return canned;
}

function raiseStop(world, { body: { threadId, ...fields } }) {
  world.thread(threadId).stops.push(newStop(fields));
  world.emit('integration.thread.stop_raised', { threadId });
}

function receiveMessages(world, { body: { threadId, text, count = 1 } }) {
  const thread = world.thread(threadId);
  for (let number = 1; number <= count; number++) {
    world.addEntry(thread, { kind: 'CONTACT', text: count > 1 ? `${text} ${number}` : text });
  }
  world.emit('integration.thread.message_ingested', { threadId });
}

function recordArtifact(world, { body: { threadId, ...fields } }) {
  world.thread(threadId).artifacts.push(newArtifact(fields));
  world.emit('integration.artifact.recorded', { threadId });
}

function writeTerminal(world, { body: { issueId, frames } }) {
  const defaults = { name: 'browser.terminal_output_appended', stream: 'stdout', at: timeText() };
  for (const frame of frames) world.terminal(issueId).publish({ ...defaults, issueId, ...frame });
}

export const controlRoutes = {
  'POST /_control/reset': (world, { body }) => world.reset(body),
  'POST /_control/event': (world, { body }) => world.emit(body.name, body.payload),
  'POST /_control/stop': raiseStop,
  'POST /_control/messages': receiveMessages,
  'POST /_control/artifact': recordArtifact,
  'POST /_control/terminal': writeTerminal,

  'POST /_control/answer': (world, { body }) => {
    world.cannedAnswers.push({ status: 200, times: Infinity, ...body });
  },

  'POST /_control/delay': (world, { body: { ms, ...call } }) => {
    world.cannedAnswers.push({ times: Infinity, ...call, delayMs: ms });
  },

  'POST /_control/gateway-events': (world, { body }) => world.holdGatewayEvents(body),

  // Answered first; then the daemon goes silent for `ms`.
  'POST /_control/down': (world, { body: { ms } }, response) => {
    response.on('finish', () => world.goDown(ms));
  },

  'POST /_control/channel': (world, { body }) => {
    world.channelStatus = body.status;
  },

  'GET /_control/requests': (world) => world.requests,

  // The body that the sandbox's POST /scan takes, so that its phone can scan what the console shows.
  'GET /_control/pairing': (world) => ({
    code: found(world.gateway.pairingCode, 'NO_PAIRING_CODE'),
  }),

  'GET /_control/streams': (world) => ({
    events: world.events.size,
    gateway: world.gateway.following,
  }),
};
