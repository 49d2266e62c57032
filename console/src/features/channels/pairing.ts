// One pairing attempt of the WhatsApp channel: resolve, connect, show the channel's current code
// until it is scanned or the attempt ends, and poll the channel's status meanwhile.

import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useReducer, useRef } from 'react';

import { commands, GATEWAY_CHANNEL, HOME, keyOf, queries, SETUP_CHECKLIST } from '@/api/endpoints';
import { useServerEventListener, useServerEventsOpened } from '@/api/server-events';
import { isInfrastructureFailure } from '@/api/report-error';
import type { ConnectAnswer } from '@/api/types';
import { useSupervisionState } from '@/app/SupervisionGate';

import { reportStatusUnreadable, STATUS_TIMEOUT_MS } from './status-notice';

export const CODE_LIFETIME_MS = 180_000;
export const POLL_MS = 2000;
/**
 * How long status reads must have kept failing before the attempt gives up on them. A moment's
 * refusal (the daemon's relay restarting, a busy gateway) leaves the code that the phone can still
 * scan on screen; a gateway gone for longer is also reported by the shell's supervision.
 */
export const UNREADABLE_FOR_MS = 10_000;
export const QR_EVENT = 'integration.channel_special_platform_event.received';

export type PairingView =
  | { kind: 'gateway-down' }
  | { kind: 'connected' }
  | { kind: 'failed'; error: unknown; reading: boolean }
  | { kind: 'expired' }
  | { kind: 'ended' }
  | { kind: 'dropped' }
  | { kind: 'reconnecting' }
  | { kind: 'code'; code: string }
  | { kind: 'starting' };

let attempts = 0;
const nextAttempt = () => ++attempts;

interface QrPayload {
  channelId?: string;
  eventType?: string;
  payload?: { code?: unknown } | null;
}

/** The code a platform event carries for `channelId`, if it is a new QR code of that channel. */
export function qrCodeOf(payload: unknown, channelId: string | undefined): string | null {
  const event = payload as QrPayload | null;
  if (!channelId || event?.channelId !== channelId || event.eventType !== 'qr_code_updated') {
    return null;
  }
  const code = event.payload?.code;
  return typeof code === 'string' && code !== '' ? code : null;
}

/** What the attempt shows when supervision reports the gateway down, once it is back. */
const GATEWAY_DOWN = { code: 'GATEWAY_UNAVAILABLE' } as const;

/**
 * What one attempt has learnt. Its `number` names it: an answer or a poll sent for an earlier
 * attempt, or an earlier opening of the dialog, never acts on this one, however alike they read.
 *
 * The code shown is the channel's current one. The gateway answers every connect with the code
 * its pairing shows at that moment, joining a pairing that runs already, and puts every code of
 * every pairing on the event stream, in order, once it is shown. A code on the stream may be one
 * of a pairing that has ended (sent before the new one began, delivered after the answer), and
 * the code in an answer may have come on the stream before the attempt listened, or never. So a
 * code on the stream is shown as it comes only once the attempt knows where its pairing stands on
 * the stream: from the event of a code that the gateway answered as current, since every code
 * after it is newer. Until then each code on the stream makes the attempt ask again (another
 * connect, which joins the pairing), one ask at a time.
 *
 * A connect starts a new pairing when none runs, and only the person starts one (the attempt's
 * first connect). So every later ask waits for a status read begun after its cause which says
 * that the channel is still connecting: a code, or a stream opened again, says nothing of whether
 * the pairing outlived it (an event delivered again, a page hidden past the pairing's end).
 */
export interface Attempt {
  number: number;
  /** The gateway's latest answer to a connect of this attempt. */
  answer: ConnectAnswer | null;
  code: string | null;
  /** The codes that came on the stream while the attempt was live, oldest first. */
  heard: string[];
  /** Whether the codes on the stream are taken as they come. */
  following: boolean;
  /** The connects this attempt has asked for, the first one included; only the latest counts. */
  asked: number;
  /** The latest connect that has been answered or has failed. */
  settled: number;
  /**
   * When the latest cause to ask the gateway for its current code came (a code the attempt cannot
   * place, the stream opened again, reads that failed, an ask that failed), or nothing.
   */
  unplacedSince: number | null;
  /** When the attempt's first code was shown; its rotations do not make the attempt last longer. */
  firstCodeAt: number | null;
  /** Why the code can no longer be scanned: its time ran out, or the gateway ended the pairing. */
  expired: 'in-time' | 'by-gateway' | null;
  polledConnected: boolean;
  /** When the first of the status reads failing since the last good one began. */
  failingSince: number | null;
  /**
   * Why the attempt stopped: the gateway refused its first connect, which only a new attempt
   * mends; or the gateway could not be reached (that connect got no answer, status reads kept
   * failing, supervision reported it down), which a good status read lifts.
   */
  failure: { error: unknown; of: 'refused' | 'unanswered' | 'reads' | 'gateway' } | null;
}

export type PairingEvent =
  | { kind: 'answered'; attempt: number; ask: number; answer: ConnectAnswer; at: number }
  | { kind: 'unanswered'; attempt: number; ask: number; error: unknown; at: number }
  | { kind: 'code'; code: string; at: number }
  | { kind: 'stream-opened'; at: number }
  /** A good status read, begun at `readAt`. */
  | { kind: 'polled'; attempt: number; status: string; readAt: number }
  | { kind: 'unreadable'; attempt: number; error: unknown; since: number; at: number }
  | { kind: 'gateway-down'; attempt: number }
  | { kind: 'timed-out'; attempt: number }
  | { kind: 'retried'; attempt: number };

export function newAttempt(number: number): Attempt {
  return {
    number,
    answer: null,
    code: null,
    heard: [],
    following: false,
    asked: 1,
    settled: 0,
    unplacedSince: null,
    firstCodeAt: null,
    expired: null,
    polledConnected: false,
    failingSince: null,
    failure: null,
  };
}

export function isConnected(attempt: Attempt): boolean {
  return attempt.answer?.state === 'CONNECTED' || attempt.polledConnected;
}

/** Whether the attempt still waits for a scan: not connected, expired or failed. */
export function isLive(attempt: Attempt): boolean {
  return !isConnected(attempt) && attempt.expired === null && attempt.failure === null;
}

function takeCode(attempt: Attempt, code: string | null, at: number): Attempt {
  return {
    ...attempt,
    code,
    firstCodeAt: code ? (attempt.firstCodeAt ?? at) : attempt.firstCodeAt,
  };
}

/**
 * Whether the attempt connects a device that is linked already: the gateway answered without a
 * code, and none has come since. It has no pairing, so none can end.
 */
export function connectsItsDevice(attempt: Attempt): boolean {
  return attempt.answer !== null && !attempt.answer.qrCode && attempt.firstCodeAt === null;
}

/** Whether a connect failed without the gateway's answer: it was not reached, or not in time. */
function isUnreached(error: unknown): boolean {
  const name =
    error !== null && typeof error === 'object' ? (error as { name?: unknown }).name : '';
  return isInfrastructureFailure(error) || name === 'TimeoutError';
}

/** The attempt with a cause, at `at`, to ask the gateway for its current code. */
function unplaced(attempt: Attempt, at: number): Attempt {
  return { ...attempt, unplacedSince: Math.max(at, attempt.unplacedSince ?? at) };
}

/**
 * Asks the gateway for the current code, on a read begun at `readAt` that found the channel
 * connecting, when a cause came before that read and no other ask is under way.
 */
function askOnRead(attempt: Attempt, readAt: number): Attempt {
  const { unplacedSince } = attempt;
  const idle = attempt.settled === attempt.asked;
  if (unplacedSince === null || readAt < unplacedSince || attempt.following || !idle) {
    return attempt;
  }
  if (!isLive(attempt) || !attempt.answer) return attempt;
  return { ...attempt, asked: attempt.asked + 1, unplacedSince: null };
}

/** The attempt after codes may have been missed, at `at`: it asks where its pairing stands. */
function lostTrack(attempt: Attempt, at: number): Attempt {
  if (!isLive(attempt)) return attempt;
  return unplaced({ ...attempt, following: false }, at);
}

/** The attempt after the gateway answered that `code` is its pairing's current one. */
function placeAnswer(attempt: Attempt, code: string | null | undefined, at: number): Attempt {
  const { heard } = attempt;
  // Without a code, the gateway connects a device that is linked already rather than pair; a
  // code that comes all the same is of a pairing under way, and so is every code from now on.
  if (!code) {
    if (attempt.code !== null) return attempt;
    return takeCode({ ...attempt, following: true, unplacedSince: null }, heard.at(-1) ?? null, at);
  }
  // Its event has come: whatever came after it is newer.
  if (heard.includes(code)) {
    return takeCode({ ...attempt, following: true, unplacedSince: null }, heard.at(-1) ?? code, at);
  }
  // A code heard meanwhile that it does not name is asked about at the next read.
  return takeCode(attempt, code, at);
}

/** The attempt after `event`; what names another attempt changes nothing, and a retry starts anew. */
export function advance(attempt: Attempt, event: PairingEvent): Attempt {
  if (event.kind === 'retried') return newAttempt(event.attempt);
  if ('attempt' in event && event.attempt !== attempt.number) return attempt;
  switch (event.kind) {
    case 'answered': {
      if (event.ask !== attempt.asked) return attempt;
      const next = { ...attempt, answer: event.answer, settled: event.ask };
      // Once the stream is followed, it is newer than an answer that was on its way meanwhile.
      if (next.following || !isLive(next)) return next;
      return placeAnswer(next, event.answer.qrCode, event.at);
    }
    case 'unanswered': {
      if (event.ask !== attempt.asked) return attempt;
      if (event.ask === 1) {
        const of = isUnreached(event.error) ? 'unanswered' : 'refused';
        return { ...attempt, settled: 1, failure: { error: event.error, of } };
      }
      // The code shown stays; the next good status read asks again.
      return unplaced({ ...attempt, settled: event.ask }, event.at);
    }
    case 'code': {
      // A code after the attempt ended belongs to a pairing that is over.
      if (!isLive(attempt)) return attempt;
      const heard = { ...attempt, heard: [...attempt.heard, event.code] };
      if (attempt.following) return takeCode(heard, event.code, event.at);
      // The event of the code that the gateway answered with: from here on, codes come in order.
      if (attempt.answer && event.code === attempt.code) {
        return { ...heard, following: true, unplacedSince: null };
      }
      return unplaced(heard, event.at);
    }
    case 'stream-opened':
      // Codes sent while the stream was closed never come.
      return attempt.answer ? lostTrack(attempt, event.at) : attempt;
    case 'polled': {
      const read = { ...attempt, failingSince: null };
      if (event.status === 'CONNECTED') return { ...read, polledConnected: true };
      // Reads pass again: the gateway says where the channel stands, and the dialog follows it.
      const lifted = read.failure?.of === 'refused' ? read : { ...read, failure: null };
      if (!isLive(lifted)) return lifted;
      // A first connect that got no answer may have reached the gateway all the same: a pairing
      // that runs is joined, and one that does not is offered anew.
      if (!attempt.answer) {
        if (event.status !== 'CONNECTING') return { ...lifted, expired: 'by-gateway' };
        return { ...lifted, asked: attempt.asked + 1 };
      }
      // A channel that is neither connecting nor connected has no pairing left: its gateway's
      // codes or time ran out, or the gateway stopped, possibly before this attempt saw any code.
      if (event.status !== 'CONNECTING') return { ...lifted, expired: 'by-gateway' };
      // Whatever could not reach the gateway may not have brought its codes either; after a
      // failure that took the code off, that code is likely dead.
      if (attempt.failure) {
        return askOnRead(lostTrack({ ...lifted, code: null }, event.readAt), event.readAt);
      }
      if (attempt.failingSince !== null) {
        return askOnRead(lostTrack(lifted, event.readAt), event.readAt);
      }
      return askOnRead(lifted, event.readAt);
    }
    case 'unreadable': {
      if (!isLive(attempt)) return attempt;
      const failingSince = attempt.failingSince ?? event.since;
      if (event.at - failingSince < UNREADABLE_FOR_MS) return { ...attempt, failingSince };
      return { ...attempt, failingSince, failure: { error: event.error, of: 'reads' } };
    }
    case 'gateway-down':
      return isLive(attempt)
        ? { ...attempt, failure: { error: GATEWAY_DOWN, of: 'gateway' } }
        : attempt;
    case 'timed-out':
      return isLive(attempt) ? { ...attempt, expired: 'in-time' } : attempt;
  }
}

export function usePairing(): { view: PairingView; retry: () => void } {
  const client = useQueryClient();
  const resolve = useQuery({ ...queries.gatewayResolve(), staleTime: Infinity, gcTime: 0 });
  const channelId = resolve.data?.id;
  const [attempt, dispatch] = useReducer(advance, undefined, () => newAttempt(nextAttempt()));
  const { number, asked } = attempt;
  const supervision = useSupervisionState();
  const gatewayDown = supervision?.kind === 'down' && supervision.sidecar === 'gateway';

  // Every connect that the attempt asks for is sent once, when the channel's id is known.
  const sent = useRef({ attempt: 0, ask: 0 });
  const { mutate: connect } = useMutation({
    mutationFn: (request: { id: string; attempt: number; ask: number }) =>
      commands.connectChannel(request.id),
    onSuccess: (answer, { attempt, ask }) =>
      dispatch({ kind: 'answered', attempt, ask, answer, at: Date.now() }),
    onError: (error, { attempt, ask }) =>
      dispatch({ kind: 'unanswered', attempt, ask, error, at: Date.now() }),
  });
  useEffect(() => {
    if (!channelId) return;
    if (sent.current.attempt === number && sent.current.ask >= asked) return;
    sent.current = { attempt: number, ask: asked };
    connect({ id: channelId, attempt: number, ask: asked });
  }, [channelId, number, asked, connect]);

  const connected = isConnected(attempt);
  const live = isLive(attempt);
  // Once a connect was answered, or when the first got no answer: reads tell when the gateway is
  // back, and where the channel stands then.
  const polling =
    Boolean(channelId && (attempt.answer || attempt.failure?.of === 'unanswered')) && !connected;

  // Polled until the channel connects, also once the code has expired or its reads failed: a
  // phone that scanned it meanwhile still links, and the dialog says so. A failing read is told
  // once per spell below, not at every poll.
  const readStartedAt = useRef(0);
  const poll = useQuery({
    queryKey: [GATEWAY_CHANNEL, { id: channelId, attempt: number }],
    queryFn: async () => {
      const readAt = Date.now();
      readStartedAt.current = readAt;
      const channel = await commands.getChannel(channelId ?? '', STATUS_TIMEOUT_MS);
      return { status: channel.status, readAt };
    },
    enabled: polling,
    refetchInterval: POLL_MS,
    gcTime: 0,
    meta: { reportsItsOwnErrors: true },
  });
  const { data, dataUpdatedAt, error, errorUpdatedAt, refetch } = poll;
  useEffect(() => {
    if (data) dispatch({ kind: 'polled', attempt: number, ...data });
  }, [data, dataUpdatedAt, number]);
  useEffect(() => {
    if (!error) return;
    const at = Date.now();
    dispatch({ kind: 'unreadable', attempt: number, error, since: readStartedAt.current, at });
  }, [error, errorUpdatedAt, number]);

  // One notice for each spell of failing reads, with the failure that began it.
  const { failingSince } = attempt;
  const latestError = useRef<unknown>(null);
  latestError.current = error;
  useEffect(() => {
    if (failingSince !== null) reportStatusUnreadable(latestError.current);
  }, [failingSince]);

  // What wants an ask is checked at once rather than at the next poll: a read begun from now on
  // says whether the pairing still runs.
  const { unplacedSince } = attempt;
  useEffect(() => {
    if (unplacedSince !== null && polling) void refetch();
  }, [unplacedSince, polling, refetch]);

  useEffect(() => {
    if (gatewayDown) dispatch({ kind: 'gateway-down', attempt: number });
  }, [gatewayDown, number]);

  useServerEventListener([QR_EVENT], (event) => {
    const code = qrCodeOf(event.payload, channelId);
    if (code) dispatch({ kind: 'code', code, at: Date.now() });
  });
  useServerEventsOpened(() => dispatch({ kind: 'stream-opened', at: Date.now() }));

  // The attempt expires 3 minutes after its first code was shown, however often the code turned
  // over meanwhile; a connect answer without a code (a linked device connecting again) starts
  // nothing.
  const { firstCodeAt } = attempt;
  useEffect(() => {
    if (firstCodeAt === null || !live) return;
    const timer = setTimeout(
      () => dispatch({ kind: 'timed-out', attempt: number }),
      Math.max(0, firstCodeAt + CODE_LIFETIME_MS - Date.now()),
    );
    return () => clearTimeout(timer);
  }, [firstCodeAt, live, number]);

  useEffect(() => {
    if (!connected) return;
    void client.invalidateQueries({ queryKey: keyOf(HOME) });
    void client.invalidateQueries({ queryKey: keyOf(SETUP_CHECKLIST) });
  }, [connected, client]);

  // A new attempt sends its connect once the channel's id is known, fetching a failed resolve
  // again first.
  const retry = useCallback(() => {
    dispatch({ kind: 'retried', attempt: nextAttempt() });
    if (resolve.isError) void resolve.refetch();
  }, [resolve]);

  return { view: viewOf(attempt, { gatewayDown, resolveError: resolve.error }), retry };
}

/** What the dialog shows of `attempt`; a gateway reported down serves no channel, linked or not. */
export function viewOf(
  attempt: Attempt,
  { gatewayDown, resolveError }: { gatewayDown: boolean; resolveError: unknown },
): PairingView {
  if (gatewayDown) return { kind: 'gateway-down' };
  if (isConnected(attempt)) return { kind: 'connected' };
  if (resolveError) return { kind: 'failed', error: resolveError, reading: false };
  const { failure } = attempt;
  if (failure) return { kind: 'failed', error: failure.error, reading: failure.of === 'reads' };
  if (attempt.expired === 'in-time') return { kind: 'expired' };
  if (attempt.expired === 'by-gateway') {
    return connectsItsDevice(attempt) ? { kind: 'dropped' } : { kind: 'ended' };
  }
  if (attempt.code) return { kind: 'code', code: attempt.code };
  if (connectsItsDevice(attempt)) return { kind: 'reconnecting' };
  return { kind: 'starting' };
}
