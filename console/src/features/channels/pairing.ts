// One pairing attempt of the WhatsApp channel: resolve, connect, show each code until it is
// scanned or the attempt expires, and poll the channel's status meanwhile.

import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState } from 'react';

import { commands, HOME, keyOf, queries, SETUP_CHECKLIST } from '@/api/endpoints';
import { useServerEventListener } from '@/api/server-events';
import type { ConnectAnswer } from '@/api/types';

export const CODE_LIFETIME_MS = 180_000;
export const POLL_MS = 2000;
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

export function usePairing(): { view: PairingView; retry: () => void } {
  const client = useQueryClient();
  const resolve = useQuery({ ...queries.gatewayResolve(), staleTime: Infinity, gcTime: 0 });
  const channelId = resolve.data?.id;

  const [answer, setAnswer] = useState<ConnectAnswer | null>(null);
  const [code, setCode] = useState<string | null>(null);
  // When the attempt's first code was shown: the gateway's rotations keep the pairing it started,
  // and end with it, so they do not make the attempt last longer.
  const [firstCodeAt, setFirstCodeAt] = useState<number | null>(null);
  const [expired, setExpired] = useState(false);
  const [polledConnected, setPolledConnected] = useState(false);
  const requested = useRef(false);
  // Names the attempt's status poll: a poll of an earlier attempt, or of an earlier opening of
  // the dialog, never answers for this one, whose connect answer may read exactly the same.
  const [attempt, setAttempt] = useState(nextAttempt);

  const connect = useMutation({
    mutationFn: commands.connectChannel,
    onSuccess: (next) => {
      setAnswer(next);
      setCode(next.qrCode ?? null);
      if (next.qrCode) setFirstCodeAt((shown) => shown ?? Date.now());
    },
  });

  useEffect(() => {
    if (!channelId || requested.current) return;
    requested.current = true;
    connect.mutate(channelId);
  }, [channelId, connect]);

  const connected = answer?.state === 'CONNECTED' || polledConnected;

  const poll = useQuery({
    queryKey: ['/channel/channels/:id', { id: channelId, attempt }],
    queryFn: () => commands.getChannel(channelId ?? ''),
    enabled: Boolean(channelId && answer) && !expired && !connected,
    refetchInterval: POLL_MS,
    gcTime: 0,
  });
  // A channel that is neither connecting nor connected has no pairing left: its gateway's codes
  // or time ran out, possibly before this attempt saw any code (a dialog opened again while an
  // earlier connect's pairing ran is answered without one). The attempt ends with it, so that
  // neither a dead code nor a spinner stays on screen.
  useEffect(() => {
    const status = poll.data?.status;
    if (status === 'CONNECTED') setPolledConnected(true);
    else if (status !== undefined && status !== 'CONNECTING') setExpired(true);
  }, [poll.data]);

  useServerEventListener([QR_EVENT], (event) => {
    const next = qrCodeOf(event.payload, channelId);
    // A code that comes after the attempt expired belongs to a pairing that is over.
    if (next && !connected && !expired) {
      setCode(next);
      setFirstCodeAt((shown) => shown ?? Date.now());
    }
  });

  // The attempt expires 3 minutes after its first code was shown, however often the code turned
  // over meanwhile; a connect answer without a code (the gateway's first one is still to come)
  // starts nothing.
  useEffect(() => {
    if (firstCodeAt === null || connected) return;
    const timer = setTimeout(
      () => setExpired(true),
      Math.max(0, firstCodeAt + CODE_LIFETIME_MS - Date.now()),
    );
    return () => clearTimeout(timer);
  }, [firstCodeAt, connected]);

  useEffect(() => {
    if (!connected) return;
    void client.invalidateQueries({ queryKey: keyOf(HOME) });
    void client.invalidateQueries({ queryKey: keyOf(SETUP_CHECKLIST) });
  }, [connected, client]);

  const retry = useCallback(() => {
    setExpired(false);
    setAnswer(null);
    setCode(null);
    setFirstCodeAt(null);
    setPolledConnected(false);
    setAttempt(nextAttempt());
    connect.reset();
    if (resolve.isError || !channelId) {
      requested.current = false;
      void resolve.refetch();
      return;
    }
    requested.current = true;
    connect.mutate(channelId);
  }, [channelId, connect, resolve]);

  let view: PairingView;
  if (connected) view = { kind: 'connected' };
  else if (resolve.isError) view = { kind: 'failed', error: resolve.error };
  else if (connect.isError) view = { kind: 'failed', error: connect.error };
  else if (expired) view = { kind: 'expired' };
  else if (code) view = { kind: 'code', code };
  else view = { kind: 'starting' };
  return { view, retry };
}
