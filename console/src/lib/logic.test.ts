// The small rules that screens depend on, each as a table.

import { describe, expect, it } from 'vitest';

import { loopRequestSchema } from '@/api/schemas';
import type { Artifact, TerminalFrame, TranscriptEntry } from '@/api/types';
import {
  advance,
  isConnected,
  isLive,
  newAttempt,
  qrCodeOf,
  viewOf,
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
  const answered = (ask: number, qrCode?: string, attempt = 1): PairingEvent => ({
    kind: 'answered',
    attempt,
    ask,
    answer: { id: 'c', state: 'CONNECTING', ...(qrCode ? { qrCode } : {}) },
    at: 0,
  });
  const code = (text: string, at = 0): PairingEvent => ({ kind: 'code', code: text, at });
  // A good status read, begun at `readAt`: by default after the other events' causes.
  const polled = (status: string, readAt = 1): PairingEvent => ({
    kind: 'polled',
    attempt: 1,
    status,
    readAt,
  });
  const opened = (at = 0): PairingEvent => ({ kind: 'stream-opened', at });
  const failedAsk = (ask: number, at = 0): PairingEvent => ({
    kind: 'unanswered',
    attempt: 1,
    ask,
    error: 'x',
    at,
  });
  const unreadable = (since: number, at: number): PairingEvent => ({
    kind: 'unreadable',
    attempt: 1,
    error: 'gone',
    since,
    at,
  });
  const run = (events: PairingEvent[]) => events.reduce(advance, newAttempt(1));
  const view = (events: PairingEvent[]) =>
    viewOf(run(events), { gatewayDown: false, resolveError: null }).kind;

  // `asked` counts the connects: the first, and each one asking the gateway for its current code,
  // which goes only on a status read, begun after what called for it, that finds the channel
  // still connecting.
  it.each([
    ['its answer', [answered(1, 'A')], 'A', 1],
    ['a rotation after its own first code', [answered(1, 'A'), code('A'), code('B')], 'B', 1],
    ['its first code come before its answer', [code('A'), answered(1, 'A'), code('B')], 'B', 1],
    [
      "an earlier pairing's code come after its answer, which the gateway does not name",
      [answered(1, 'A'), code('X'), polled('CONNECTING'), answered(2, 'A'), code('A'), code('B')],
      'B',
      2,
    ],
    // The service can start a pairing with the text that the one before started with.
    [
      "an earlier pairing's rotation, then its own first code of the same text",
      [answered(1, 'A'), code('X'), polled('CONNECTING'), code('A'), code('B'), answered(2, 'A')],
      'B',
      2,
    ],
    [
      'a pairing joined, whose code came before the attempt listened',
      [answered(1, 'A'), code('B'), polled('CONNECTING'), answered(2, 'B'), code('C')],
      'C',
      2,
    ],
    [
      'a rotation while its connect was on its way',
      [code('B'), answered(1, 'A'), polled('CONNECTING'), answered(2, 'B'), code('C')],
      'C',
      2,
    ],
    [
      'a rotation while it asked about the one before',
      [answered(1, 'A'), code('B'), polled('CONNECTING'), code('C'), answered(2, 'B')],
      'C',
      2,
    ],
    [
      'an answer that names none of the codes heard',
      [
        answered(1, 'A'),
        code('B'),
        code('C'),
        polled('CONNECTING'),
        answered(2, 'D'),
        code('E', 2),
        polled('CONNECTING', 3),
        answered(3, 'E'),
      ],
      'E',
      3,
    ],
    [
      'the stream opened again after it missed a rotation',
      [answered(1, 'A'), code('A'), opened(2), polled('CONNECTING', 3), answered(2, 'C')],
      'C',
      2,
    ],
    [
      'the stream opened again, and no read since',
      [answered(1, 'A'), code('A'), opened(2)],
      'A',
      1,
    ],
    [
      'the stream opened again after a read had begun',
      [answered(1, 'A'), code('A'), opened(2), polled('CONNECTING', 1)],
      'A',
      1,
    ],
    [
      'a code come after the read had begun',
      [answered(1, 'A'), code('B', 5), polled('CONNECTING', 4)],
      'A',
      1,
    ],
    [
      'status reads failing, then a good one, whatever its codes',
      [
        answered(1, 'A'),
        code('A'),
        unreadable(0, 1000),
        polled('CONNECTING', 2000),
        answered(2, 'C'),
      ],
      'C',
      2,
    ],
    [
      'a failed ask, then a good status read',
      [
        answered(1, 'A'),
        code('B'),
        polled('CONNECTING'),
        failedAsk(2, 2),
        polled('CONNECTING', 3),
        answered(3, 'B'),
        code('C'),
      ],
      'C',
      3,
    ],
    [
      'reads that failed for long, then one that finds the channel connecting',
      [answered(1, 'A'), unreadable(0, 10_000), polled('CONNECTING', 11_000), answered(2, 'B')],
      'B',
      2,
    ],
    ['an answer without a code, joining the pairing under way', [answered(1), code('B')], 'B', 1],
    ['a code of that pairing come before the answer without one', [code('B'), answered(1)], 'B', 1],
    ['the answer of an earlier attempt', [answered(1, 'Z', 0)], null, 1],
    [
      'a code after the status could not be read for long',
      [answered(1), unreadable(0, 10_000), code('B')],
      null,
      1,
    ],
  ] as const)('shows the code it was given with %s', (_, events, shown, asked) => {
    const attempt = run([...events]);
    expect(attempt.code).toBe(shown);
    expect(attempt.asked).toBe(asked);
  });

  // A connect that the attempt sends by itself starts a pairing when none runs.
  it.each([
    [
      "a page shown again past the pairing's end",
      [code('A'), opened(200), polled('DISCONNECTED', 201)],
    ],
    [
      "a code delivered again after the pairing's end, before a read told the end",
      [code('A'), code('X', 200), polled('DISCONNECTED', 201)],
    ],
  ] as const)('asks nothing after %s, and says the pairing ended', (_, events) => {
    const attempt = run([answered(1, 'A'), ...events]);
    expect(attempt.asked).toBe(1);
    expect(viewOf(attempt, { gatewayDown: false, resolveError: null }).kind).toBe('ended');
  });

  it.each([
    ['status reads failing for a moment', [unreadable(0, 1000), unreadable(2000, 9000)], true],
    [
      'status reads failing for ten seconds',
      [unreadable(0, 1000), unreadable(2000, 10_000)],
      false,
    ],
    [
      'failures broken by a good read',
      [unreadable(0, 9000), polled('CONNECTING'), unreadable(11_000, 20_000)],
      true,
    ],
    [
      'reads that failed for long, then a good one',
      [unreadable(0, 10_000), polled('CONNECTING', 11_000)],
      true,
    ],
    ["an earlier attempt's failures", [{ ...unreadable(0, 60_000), attempt: 0 }], true],
    ['the gateway reported down', [{ kind: 'gateway-down', attempt: 1 }], false],
    [
      'the gateway reported down, then a good read',
      [{ kind: 'gateway-down', attempt: 1 }, polled('CONNECTING')],
      true,
    ],
    ['a status still connecting', [polled('CONNECTING')], true],
    ['a pairing the gateway ended', [polled('DISCONNECTED')], false],
    ['the link', [polled('CONNECTED')], false],
    ['the three minutes', [{ kind: 'timed-out', attempt: 1 }], false],
    [
      'a new attempt',
      [
        { kind: 'timed-out', attempt: 1 },
        { kind: 'retried', attempt: 2 },
      ],
      true,
    ],
    ['a failed ask after the first', [failedAsk(2)], true],
  ] as const)('after %s still waits for a scan: %s', (_, events, live) =>
    expect(isLive(run([answered(1, 'A'), ...events]))).toBe(live),
  );

  it('fails when the gateway refuses its first connect, and a good read does not lift that', () => {
    const attempt = run([failedAsk(1), polled('CONNECTING')]);
    expect(attempt.failure).toEqual({ error: 'x', of: 'refused' });
    expect(attempt.asked).toBe(1);
  });

  // The connect may have reached the gateway and started a pairing: it is joined, never doubled.
  it.each([
    ['a pairing that runs', 'CONNECTING', 'starting', 2],
    ['none', 'DISCONNECTED', 'ended', 1],
  ] as const)(
    'after a first connect that got no answer, on the next good read finds %s',
    (_, status, kind, asked) => {
      const gone = { ...failedAsk(1), error: { code: 'GATEWAY_UNAVAILABLE' } };
      const attempt = run([gone, polled(status)]);
      expect(viewOf(attempt, { gatewayDown: false, resolveError: null }).kind).toBe(kind);
      expect(attempt.asked).toBe(asked);
    },
  );

  it.each([
    ['a code', [answered(1, 'A')], 'code'],
    ['reads failing for long', [answered(1, 'A'), unreadable(0, 10_000)], 'failed'],
    [
      'reads back after that, the channel connecting',
      [answered(1, 'A'), unreadable(0, 10_000), polled('CONNECTING', 11_000)],
      'starting',
    ],
    [
      'reads back after that, the pairing over',
      [answered(1, 'A'), unreadable(0, 10_000), polled('DISCONNECTED', 11_000)],
      'ended',
    ],
    ['an answer without a code: a linked channel connecting', [answered(1)], 'reconnecting'],
    ['such a channel no longer connecting', [answered(1), polled('DISCONNECTED')], 'dropped'],
    [
      'a pairing after such an answer, ended',
      [answered(1), code('B'), polled('DISCONNECTED')],
      'ended',
    ],
  ] as const)('shows, after %s, the %s view', (_, events, kind) =>
    expect(view([...events])).toBe(kind),
  );

  it.each([
    ['expired', { kind: 'timed-out', attempt: 1 }],
    ['ended by the gateway', polled('DISCONNECTED')],
    ['failed', unreadable(0, 10_000)],
  ] as const)('is connected when the channel links after it %s', (_, ending) => {
    const ended = run([answered(1, 'A'), ending]);
    expect(isConnected(ended)).toBe(false);
    expect(isConnected(advance(ended, polled('CONNECTED')))).toBe(true);
  });
});
