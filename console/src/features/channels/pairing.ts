// One pairing attempt of the WhatsApp channel: resolve, connect, show each code until it is
// scanned or the attempt expires, and poll the channel's status meanwhile.

import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useReducer, useRef } from 'react';

import { commands, HOME, keyOf, queries, SETUP_CHECKLIST } from '@/api/endpoints';
import { useServerEventListener } from '@/api/server-events';
import type { ConnectAnswer } from '@/api/types';

export const CODE_LIFETIME_MS = 180_000;
export const POLL_MS = 2000;
/**
 * How long one status read may take before it counts as failed (each of its tries): a gateway
 * that has stalled must not leave its code looking live for three tries of the usual 30 s.
 */
export const STATUS_TIMEOUT_MS = 5000;
export const QR_EVENT = 'integration.channel_special_platform_event.received';

export type PairingView =
  | { kind: 'connected' }
  | { kind: 'failed'; error: unknown }
  | { kind: 'expired' }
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

/**
 * What one attempt has learnt. Its `number` names it: an answer or a poll sent for an earlier
 * attempt, or an earlier opening of the dialog, never acts on this one, however alike they read.
 */
export interface Attempt {
  number: number;
  answer: ConnectAnswer | null;
  code: string | null;
  /** Codes that came on the event stream before the connect answer, oldest first. */
  early: string[];
  /**
   * Whether codes on the event stream are this attempt's. The gateway sends every code of a
   * pairing on the stream, its first one too, after whatever an earlier pairing sent: codes are
   * this attempt's from its own first code on. A connect answered without a code joins the
   * pairing the gateway keeps running, whose codes are all this attempt's.
   */
  following: boolean;
  /** When the attempt's first code was shown; its rotations do not make the attempt last longer. */
  firstCodeAt: number | null;
  expired: boolean;
  polledConnected: boolean;
  /** Why the channel's status could not be read; the attempt ends with it. */
  unreadable: { error: unknown } | null;
}

export type PairingEvent =
  | { kind: 'answered'; attempt: number; answer: ConnectAnswer; at: number }
  | { kind: 'code'; code: string; at: number }
  | { kind: 'polled'; attempt: number; status: string }
  | { kind: 'unreadable'; attempt: number; error: unknown }
  | { kind: 'timed-out'; attempt: number }
  | { kind: 'retried'; attempt: number };

export function newAttempt(number: number): Attempt {
  return {
    number,
    answer: null,
    code: null,
    early: [],
    following: false,
    firstCodeAt: null,
    expired: false,
    polledConnected: false,
    unreadable: null,
  };
}

export function isConnected(attempt: Attempt): boolean {
  return attempt.answer?.state === 'CONNECTED' || attempt.polledConnected;
}

/** Whether the attempt still waits for a scan: not connected, expired or cut off. */
export function isLive(attempt: Attempt): boolean {
  return !isConnected(attempt) && !attempt.expired && attempt.unreadable === null;
}

function takeCode(attempt: Attempt, code: string | null, at: number): Attempt {
  return {
    ...attempt,
    code,
    firstCodeAt: code ? (attempt.firstCodeAt ?? at) : attempt.firstCodeAt,
  };
}

/** The attempt after `event`; what names another attempt changes nothing, and a retry starts anew. */
export function advance(attempt: Attempt, event: PairingEvent): Attempt {
  if (event.kind === 'retried') return newAttempt(event.attempt);
  if (event.kind !== 'code' && event.attempt !== attempt.number) return attempt;
  switch (event.kind) {
    case 'answered': {
      const { answer, at } = event;
      const first = answer.qrCode;
      const next = { ...attempt, answer, early: [] };
      if (first) return takeCode({ ...next, following: attempt.early.includes(first) }, first, at);
      return takeCode({ ...next, following: true }, attempt.early.at(-1) ?? null, at);
    }
    case 'code': {
      // A code after the attempt ended belongs to a pairing that is over.
      if (!isLive(attempt)) return attempt;
      if (!attempt.answer) return { ...attempt, early: [...attempt.early, event.code] };
      if (attempt.following) return takeCode(attempt, event.code, event.at);
      return event.code === attempt.answer.qrCode ? { ...attempt, following: true } : attempt;
    }
    // A channel that is neither connecting nor connected has no pairing left: its gateway's codes
    // or time ran out, possibly before this attempt saw any code.
    case 'polled':
      if (event.status === 'CONNECTED') return { ...attempt, polledConnected: true };
      return event.status === 'CONNECTING' ? attempt : { ...attempt, expired: true };
    case 'unreadable':
      return isLive(attempt) ? { ...attempt, unreadable: { error: event.error } } : attempt;
    case 'timed-out':
      return { ...attempt, expired: true };
  }
}

export function usePairing(): { view: PairingView; retry: () => void } {
  const client = useQueryClient();
  const resolve = useQuery({ ...queries.gatewayResolve(), staleTime: Infinity, gcTime: 0 });
  const channelId = resolve.data?.id;
  const [attempt, dispatch] = useReducer(advance, undefined, () => newAttempt(nextAttempt()));
  const { number } = attempt;
  // The attempt whose connect request has been sent: one per attempt.
  const sentFor = useRef<number | null>(null);

  const connect = useMutation({
    mutationFn: (request: { id: string; attempt: number }) => commands.connectChannel(request.id),
    onSuccess: (answer, request) =>
      dispatch({ kind: 'answered', attempt: request.attempt, answer, at: Date.now() }),
  });

  useEffect(() => {
    if (!channelId || sentFor.current === number) return;
    sentFor.current = number;
    connect.mutate({ id: channelId, attempt: number });
  }, [channelId, number, connect]);

  const connected = isConnected(attempt);
  const live = isLive(attempt);

  const poll = useQuery({
    queryKey: ['/channel/channels/:id', { id: channelId, attempt: number }],
    queryFn: () => commands.getChannel(channelId ?? '', STATUS_TIMEOUT_MS),
    enabled: Boolean(channelId && attempt.answer) && live,
    refetchInterval: POLL_MS,
    gcTime: 0,
  });
  useEffect(() => {
    if (poll.data) dispatch({ kind: 'polled', attempt: number, status: poll.data.status });
  }, [poll.data, number]);
  // A status that cannot be read (the gateway is gone or stalled, or the daemon cannot be
  // reached) leaves nothing to pair with: the code on screen is dead, or soon will be without
  // anyone noticing.
  useEffect(() => {
    if (poll.isError) dispatch({ kind: 'unreadable', attempt: number, error: poll.error });
  }, [poll.isError, poll.error, number]);

  useServerEventListener([QR_EVENT], (event) => {
    const code = qrCodeOf(event.payload, channelId);
    if (code) dispatch({ kind: 'code', code, at: Date.now() });
  });

  // The attempt expires 3 minutes after its first code was shown, however often the code turned
  // over meanwhile; a connect answer without a code (the gateway's first one is still to come)
  // starts nothing.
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
    connect.reset();
    dispatch({ kind: 'retried', attempt: nextAttempt() });
    if (resolve.isError) void resolve.refetch();
  }, [connect, resolve]);

  let view: PairingView;
  if (connected) view = { kind: 'connected' };
  else if (resolve.isError) view = { kind: 'failed', error: resolve.error };
  else if (connect.isError) view = { kind: 'failed', error: connect.error };
  else if (attempt.unreadable) view = { kind: 'failed', error: attempt.unreadable.error };
  else if (attempt.expired) view = { kind: 'expired' };
  else if (attempt.code) view = { kind: 'code', code: attempt.code };
  else view = { kind: 'starting' };
  return { view, retry };
}
