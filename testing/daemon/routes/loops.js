// Scheduled prompts. They are kept and checked, and never fire.

import { newLoop, timeText } from '../data/records.js';
import { found, refuseUnless } from '../http.js';

const LIMITS = { promptMaxLength: 2000, minIntervalMinutes: 1, maxIntervalMinutes: 1440 };
const MINUTES_PER_DAY = 1440;

function checked({ prompt, schedule }) {
  refuseUnless(prompt, 'VALIDATION_ERROR');
  refuseUnless(prompt.length <= LIMITS.promptMaxLength, 'LOOP_PROMPT_TOO_LONG');

  if (schedule.kind === 'DAILY') {
    refuseUnless(/^([01]\d|2[0-3]):[0-5]\d$/.test(schedule.timeOfDay), 'INVALID_LOOP_TIME');
    refuseUnless(schedule.weekdays.length > 0, 'LOOP_WITHOUT_WEEKDAY');
  } else {
    const minutes = schedule.everyMinutes;
    const inRange = minutes >= LIMITS.minIntervalMinutes && minutes <= LIMITS.maxIntervalMinutes;
    refuseUnless(Number.isInteger(minutes) && inRange, 'INVALID_LOOP_INTERVAL');
  }
  return { prompt, schedule };
}

// Only something plausible to show: one period from now.
function nextRunAt({ enabled, schedule }) {
  return enabled ? timeText(-(schedule.everyMinutes ?? MINUTES_PER_DAY)) : undefined;
}

function findLoop(world, { threadId, loopId }) {
  const loop = world.thread(threadId).loops.find((candidate) => candidate.loopId === loopId);
  return found(loop, 'LOOP_NOT_FOUND');
}

export const loopRoutes = {
  'GET /v1/threads/:threadId/loops': (world, { params }) => {
    const { loops } = world.thread(params.threadId);
    return { loops: loops.map((loop) => ({ ...loop, nextRunAt: nextRunAt(loop) })), ...LIMITS };
  },

  'POST /v1/threads/:threadId/loops': (world, { params, body }) => {
    world.thread(params.threadId).loops.push(newLoop(checked(body)));
  },

  'PUT /v1/threads/:threadId/loops/:loopId': (world, { params, body }) => {
    Object.assign(findLoop(world, params), checked(body));
  },

  'PUT /v1/threads/:threadId/loops/:loopId/enabled': (world, { params, body }) => {
    findLoop(world, params).enabled = body.enabled;
  },

  'DELETE /v1/threads/:threadId/loops/:loopId': (world, { params }) => {
    const { loops } = world.thread(params.threadId);
    loops.splice(loops.indexOf(findLoop(world, params)), 1);
  },
};
