// The small rules that screens depend on, each as a table.

import { describe, expect, it } from 'vitest';

import { loopRequestSchema } from '@/api/schemas';
import type { Artifact, TerminalFrame, TranscriptEntry } from '@/api/types';
import {
  advance,
  isLive,
  newAttempt,
  qrCodeOf,
  type PairingEvent,
} from '@/features/channels/pairing';
import { formatMedianResponse } from '@/features/home/median';
import { clampSlide } from '@/features/onboarding/OnboardingFlow';
import { defaultLoopForm, loopFormSchema, minutesOf } from '@/features/thread-settings/loop-form';
import { webLink } from '@/features/threads/safe-link';
import { appendFrame, MAX_FRAMES } from '@/features/threads/terminal-stream';
import { staleKeys } from '@/features/threads/thread-events';
import { mergeTimeline } from '@/features/threads/timeline';
import { initials } from '@/ui/identity';

describe('initials', () => {
  it.each([
    ['@storefront.team', 'ST'],
    ['Marina Duarte', 'MD'],
    ['x', 'X'],
    ['  billing_on-call ', 'BO'],
    ['Tomás', 'TO'],
  ])('of %s are %s', (name, expected) => expect(initials(name)).toBe(expected));
});

describe('median response', () => {
  it.each([
    [89, 'en', '89 sec'],
    [90, 'en', '2 min'],
    [5399, 'en', '90 min'],
    [5400, 'en', '2 hr'],
    [-3, 'en', '0 sec'],
    [undefined, 'en', '0 sec'],
    [Number.NaN, 'en', '0 sec'],
  ])('of %s seconds reads %s', (seconds, language, expected) =>
    expect(formatMedianResponse(seconds, language)).toBe(expected),
  );
});

describe('the chat timeline', () => {
  const entry = (id: string, at: string) =>
    ({ entryId: id, at, kind: 'CONTACT', text: id }) as TranscriptEntry;
  const artifact = (id: string, at: string) => ({ artifactId: id, recordedAt: at }) as Artifact;

  it('sorts by time text and keeps entries before artifacts at equal times', () => {
    const items = mergeTimeline(
      [
        entry('e1', '2026-01-01T10:00:00Z'),
        entry('e2', '2026-01-01T09:00:00Z'),
        entry('e3', '2026-01-01T10:00:00Z'),
      ],
      [artifact('a1', '2026-01-01T10:00:00Z'), artifact('a0', '2026-01-01T08:00:00Z')],
    );
    expect(items.map((item) => item.key)).toEqual([
      'artifact:a0',
      'entry:e2',
      'entry:e1',
      'entry:e3',
      'artifact:a1',
    ]);
  });
});

describe('live events on a thread page', () => {
  it.each([
    ['another thread', 'integration.issue.completed', { threadId: 'other', issueId: 'i' }, []],
    [
      'a new message',
      'integration.thread.message_ingested',
      { threadId: 't' },
      ['/v1/threads/:threadId/chat'],
    ],
    [
      'a completed issue',
      'integration.issue.completed',
      { threadId: 't', issueId: 'i' },
      ['/v1/threads/:threadId/chat', '/v1/threads/:threadId/issues', '/v1/issues/:issueId'],
    ],
    [
      'an artifact',
      'integration.artifact.recorded',
      { threadId: 't' },
      ['/v1/threads/:threadId/artifacts'],
    ],
    ['an unknown event', 'integration.channel.connected', { threadId: 't' }, []],
  ])('for %s marks the right answers stale', (_, name, payload, templates) => {
    expect(staleKeys({ name, payload }, 't').map(([template]) => template)).toEqual(templates);
  });
});

describe('terminal frames', () => {
  it(`keeps the last ${MAX_FRAMES} of 600`, () => {
    let frames: TerminalFrame[] = [];
    for (let line = 0; line < 600; line++) {
      frames = appendFrame(frames, {
        name: 'browser.terminal_output_appended',
        issueId: 'i',
        line: String(line),
        at: '',
        stream: 'stdout',
      });
    }
    expect(frames).toHaveLength(MAX_FRAMES);
    expect(frames[0]).toMatchObject({ line: '100' });
    expect(frames.at(-1)).toMatchObject({ line: '599' });
  });
});

describe('link artifacts', () => {
  it.each([
    ['https://preview.example.com/cart', 'https://preview.example.com/cart'],
    ['http://localhost:3000/', 'http://localhost:3000/'],
    ['javascript:alert(1)', null],
    ['JAVASCRIPT:alert(1)', null],
    ['data:text/html,<b>x</b>', null],
    ['file:///etc/passwd', null],
    ['artifacts/changes.txt', null],
  ])('follow %s as %s', (ref, expected) => expect(webLink(ref)).toBe(expected));
});

describe('loop schedules', () => {
  const daily = (timeOfDay: string, weekdays = ['MONDAY']) => ({
    kind: 'DAILY',
    prompt: 'p',
    timeOfDay,
    weekdays,
    timezone: 'America/Sao_Paulo',
  });
  const every = (everyMinutes: number) => ({ kind: 'INTERVAL', prompt: 'p', everyMinutes });

  it.each([
    ['23:59', daily('23:59'), true],
    ['00:00', daily('00:00'), true],
    ['24:00', daily('24:00'), false],
    ['9:00', daily('9:00'), false],
    ['no weekday', daily('09:00', []), false],
    ['1 minute', every(1), true],
    ['1440 minutes', every(1440), true],
    ['0 minutes', every(0), false],
    ['1441 minutes', every(1441), false],
    ['an empty field', every(minutesOf('')), false],
    ['an empty prompt', { ...every(15), prompt: '' }, false],
    ['a prompt of 2001 characters', { ...every(15), prompt: 'x'.repeat(2001) }, false],
  ])('%s', (_, form, valid) => {
    expect(loopFormSchema.safeParse(form).success).toBe(valid);
  });

  it('switches kinds from their defaults and keeps the prompt', () => {
    const interval = defaultLoopForm('INTERVAL', 'typed');
    expect(interval).toEqual({ kind: 'INTERVAL', prompt: 'typed', everyMinutes: 15 });
    const back = defaultLoopForm('DAILY', interval.prompt);
    expect(back).toMatchObject({
      kind: 'DAILY',
      prompt: 'typed',
      timeOfDay: '09:00',
      weekdays: ['MONDAY'],
    });
    expect(
      loopRequestSchema.safeParse({ prompt: 'typed', schedule: { ...back, prompt: undefined } })
        .success,
    ).toBe(true);
  });
});

describe('onboarding', () => {
  it.each([
    [-1, 0],
    [1, 1],
    [7, 2],
  ])('clamps slide %s to %s', (slide, expected) => expect(clampSlide(slide)).toBe(expected));
});

describe('pairing codes from events', () => {
  const event = (channelId: string, code: unknown, eventType = 'qr_code_updated') => ({
    channelId,
    eventType,
    eventName: 'channel.gateway.qr_code_updated',
    platform: 'WHATSAPP',
    payload: { code },
  });
  it.each([
    ['this channel', event('c', '2@abc'), '2@abc'],
    ['another channel', event('d', '2@abc'), null],
    ['another event type', event('c', '2@abc', 'other'), null],
    ['no code', event('c', undefined), null],
    ['a null payload', { channelId: 'c', eventType: 'qr_code_updated', payload: null }, null],
  ])('of %s', (_, payload, expected) => expect(qrCodeOf(payload, 'c')).toBe(expected));
});

describe('a pairing attempt', () => {
  const answered = (qrCode?: string, attempt = 1): PairingEvent => ({
    kind: 'answered',
    attempt,
    answer: { id: 'c', state: 'CONNECTING', ...(qrCode ? { qrCode } : {}) },
    at: 0,
  });
  const code = (text: string): PairingEvent => ({ kind: 'code', code: text, at: 0 });
  const run = (events: PairingEvent[]) => events.reduce(advance, newAttempt(1));

  it.each([
    ['its answer', [answered('A')], 'A'],
    ['a rotation after its own first code', [answered('A'), code('A'), code('B')], 'B'],
    ['its first code come before its answer', [code('A'), answered('A'), code('B')], 'B'],
    ["an earlier pairing's code come after its answer", [answered('A'), code('X')], 'A'],
    // The service can start a pairing with the text that the one before started with.
    [
      "an earlier pairing's rotation, then its own first code of the same text",
      [answered('A'), code('X'), code('A')],
      'A',
    ],
    [
      "an earlier pairing's code come before its answer",
      [code('X'), answered('A'), code('A')],
      'A',
    ],
    ['an answer without a code, joining the pairing under way', [answered(), code('B')], 'B'],
    ['a code of that pairing come before the answer without one', [code('B'), answered()], 'B'],
    ['the answer of an earlier attempt', [answered('Z', 0)], null],
    [
      'a status that could not be read, then a code',
      [answered(), { kind: 'unreadable', attempt: 1, error: 'x' }, code('B')],
      null,
    ],
  ] as const)('shows the code it was given with %s', (_, events, shown) =>
    expect(run([...events]).code).toBe(shown),
  );

  it.each([
    [[{ kind: 'unreadable', attempt: 1, error: 'gone' }], false],
    [[{ kind: 'unreadable', attempt: 0, error: 'gone' }], true],
    [[{ kind: 'polled', attempt: 1, status: 'CONNECTING' }], true],
    [[{ kind: 'polled', attempt: 1, status: 'DISCONNECTED' }], false],
    [[{ kind: 'polled', attempt: 1, status: 'CONNECTED' }], false],
    [[{ kind: 'timed-out', attempt: 1 }], false],
    [
      [
        { kind: 'timed-out', attempt: 1 },
        { kind: 'retried', attempt: 2 },
      ],
      true,
    ],
  ] as const)('after %j still waits for a scan: %s', (events, live) =>
    expect(isLive(run([answered('A'), ...events]))).toBe(live),
  );
});
