// How agents behave in one thread.

import { found, refuseUnless } from '../http.js';

const CUSTOM_PROMPT_MAX_LENGTH = 4000;
const BUFFER_SIZES = ['25', '50', '100', '200'];

function settings(world, { params }) {
  const thread = world.thread(params.threadId);
  const { mentionGate, participants, bufferSize, customPrompt, providers } = thread;
  return {
    mentionGate,
    participants,
    bufferSize,
    customPrompt,
    customPromptMaxLength: CUSTOM_PROMPT_MAX_LENGTH,
    providers,
  };
}

function setMentionGate(world, { params, body: { mentionGate } }) {
  refuseUnless(!mentionGate.enabled || mentionGate.tag, 'VALIDATION_ERROR');
  world.thread(params.threadId).mentionGate = mentionGate;
}

function setModel(world, { params, body }) {
  const { providers } = world.thread(params.threadId);
  const bound = providers.find(({ provider }) => provider === body.provider);
  refuseUnless(bound, 'PROVIDER_NOT_BOUND');
  refuseUnless(bound.models.includes(body.model), 'MODEL_NOT_AVAILABLE');
  bound.model = body.model;
}

function setParticipant(world, { params, body: { canInvoke } }) {
  const { participants } = world.thread(params.threadId);
  const participant = participants.find((other) => other.participantId === params.participantId);
  found(participant, 'PARTICIPANT_NOT_FOUND');

  const anotherCan = participants.some((other) => other !== participant && other.canInvoke);
  refuseUnless(canInvoke || anotherCan, 'LAST_INVOKER', 409);
  participant.canInvoke = canInvoke;
}

function setBuffer(world, { params, body: { bufferSize } }) {
  refuseUnless(BUFFER_SIZES.includes(bufferSize), 'VALIDATION_ERROR');
  world.thread(params.threadId).bufferSize = bufferSize;
}

function setPrompt(world, { params, body: { customPrompt } }) {
  refuseUnless(customPrompt.length <= CUSTOM_PROMPT_MAX_LENGTH, 'PROMPT_TOO_LONG');
  world.thread(params.threadId).customPrompt = customPrompt;
}

export const threadSettingsRoutes = {
  'GET /v1/threads/:threadId/settings': settings,
  'PUT /v1/threads/:threadId/mention-gate': setMentionGate,
  'PUT /v1/threads/:threadId/model': setModel,
  'PUT /v1/threads/:threadId/participants/:participantId': setParticipant,
  'PUT /v1/threads/:threadId/buffer': setBuffer,
  'PUT /v1/threads/:threadId/prompt': setPrompt,
};
