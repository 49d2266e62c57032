// The loop editor's values, their defaults and their checks.

import { z } from 'zod';

import { loopPromptSchema, TIME_OF_DAY } from '@/api/schemas';
import { DAYS_OF_WEEK, type Loop, type LoopSchedule, type LoopScheduleKind } from '@/api/types';

export const loopFormSchema = z.discriminatedUnion('kind', [
  z.object({
    kind: z.literal('DAILY'),
    prompt: loopPromptSchema,
    timeOfDay: z.string().regex(TIME_OF_DAY),
    weekdays: z.array(z.enum(DAYS_OF_WEEK)).min(1),
    timezone: z.string().min(1),
  }),
  z.object({
    kind: z.literal('INTERVAL'),
    prompt: loopPromptSchema,
    everyMinutes: z.number().int().min(1).max(1440),
  }),
]);
export type LoopForm = z.infer<typeof loopFormSchema>;

export function systemTimezone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch {
    return 'UTC';
  }
}

/** A new schedule of `kind`, carrying `prompt` over. */
export function defaultLoopForm(kind: LoopScheduleKind, prompt = ''): LoopForm {
  return kind === 'DAILY'
    ? { kind, prompt, timeOfDay: '09:00', weekdays: ['MONDAY'], timezone: systemTimezone() }
    : { kind, prompt, everyMinutes: 15 };
}

export function loopFormOf(loop: Loop): LoopForm {
  return { prompt: loop.prompt, ...loop.schedule };
}

export function requestOf(form: LoopForm): { prompt: string; schedule: LoopSchedule } {
  if (form.kind === 'DAILY') {
    const { prompt, timeOfDay, weekdays, timezone } = form;
    return { prompt, schedule: { kind: 'DAILY', timeOfDay, weekdays, timezone } };
  }
  return { prompt: form.prompt, schedule: { kind: 'INTERVAL', everyMinutes: form.everyMinutes } };
}

/** An interval field's text as minutes; empty counts as 0. */
export function minutesOf(text: string): number {
  return text.trim() === '' ? 0 : Number(text);
}
