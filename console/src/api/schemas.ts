// The request bodies that the console checks before sending, so the daemon sees no other shapes.

import { z } from 'zod';

import { AGENT_PROVIDERS, CONTACT_KINDS, DAYS_OF_WEEK } from './types';

export const workspacePathSchema = z.string().min(1).max(1024).regex(/^\//);

export const attachRequestSchema = z.object({
  contactRef: z.object({
    channelId: z.string().uuid(),
    externalId: z.string().min(1),
    displayName: z.string().min(1),
    kind: z.enum(CONTACT_KINDS),
  }),
  workspaceId: z.string().uuid(),
  providers: z.array(z.enum(AGENT_PROVIDERS)).min(1),
});
export type AttachRequest = z.infer<typeof attachRequestSchema>;

export const TIME_OF_DAY = /^([01]\d|2[0-3]):[0-5]\d$/;

export const loopPromptSchema = z.string().min(1).max(2000);

export const loopScheduleSchema = z.discriminatedUnion('kind', [
  z.object({
    kind: z.literal('DAILY'),
    timeOfDay: z.string().regex(TIME_OF_DAY),
    weekdays: z.array(z.enum(DAYS_OF_WEEK)).min(1),
    timezone: z.string().min(1),
  }),
  z.object({ kind: z.literal('INTERVAL'), everyMinutes: z.number().int().min(1).max(1440) }),
]);

export const loopRequestSchema = z.object({
  prompt: loopPromptSchema,
  schedule: loopScheduleSchema,
});
