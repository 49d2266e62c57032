// The console-wide live events: one stream for the app layout, re-dispatched inside the page by
// event name.

import { useEffect, useRef } from 'react';

import { BASE_URL } from './client';
import { DEFAULT_RECONNECT_MS, openEventStream, type EventStreamOptions } from './event-stream';
import type { ServerEvent } from './types';

type Listener = (event: ServerEvent) => void;

const listeners = new Map<string, Set<Listener>>();
const openListeners = new Set<() => void>();

/** Hands one event to every listener of its name, one after the other. */
export function dispatchServerEvent(event: ServerEvent): void {
  for (const listener of [...(listeners.get(event.name) ?? [])]) listener(event);
}

export function addServerEventListener(names: readonly string[], listener: Listener): () => void {
  for (const name of names) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name)?.add(listener);
  }
  return () => {
    for (const name of names) listeners.get(name)?.delete(listener);
  };
}

/** Reads one message's data as an event; anything else is logged and dropped. */
export function parseServerEvent(data: string): ServerEvent | null {
  if (data === '') return null;
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch (error) {
    console.error('[SSE] Failed to parse server event:', error, 'Raw data:', data);
    return null;
  }
  if (value === null || typeof value !== 'object') return null;
  const event = value as Partial<ServerEvent>;
  if (typeof event.name !== 'string' || !('payload' in event)) return null;
  return event as ServerEvent;
}

export function openServerEvents(overrides: Partial<EventStreamOptions> = {}): () => void {
  return openEventStream({
    url: `${BASE_URL}/v1/ui/events`,
    onOpen: (response) => {
      const type = response.headers.get('content-type') ?? '';
      if (!response.ok || !type.startsWith('text/event-stream')) {
        throw new Error(`event stream refused with ${response.status} ${type}`);
      }
      for (const listener of [...openListeners]) listener();
    },
    onMessage: ({ data }) => {
      const event = parseServerEvent(data);
      if (event) dispatchServerEvent(event);
    },
    onError: (error) => {
      console.error('[SSE] Connection error:', error);
      return DEFAULT_RECONNECT_MS;
    },
    ...overrides,
  });
}

/** Keeps the console-wide stream open while the caller is shown. */
export function useServerEvents(): void {
  useEffect(() => openServerEvents(), []);
}

/** Runs `callback` with each live event named in `names` while the caller is shown. */
export function useServerEventListener(names: readonly string[], callback: Listener): void {
  const latest = useRef(callback);
  useEffect(() => {
    latest.current = callback;
  });
  const key = names.join('\n');
  useEffect(() => addServerEventListener(key.split('\n'), (event) => latest.current(event)), [key]);
}

/**
 * Runs `callback` each time the console-wide stream opens while the caller is shown, the first time
 * included. Events sent while it was closed (the page was hidden, the daemon could not be reached)
 * may never come: what follows a value told only by events asks for it anew here.
 */
export function useServerEventsOpened(callback: () => void): void {
  const latest = useRef(callback);
  useEffect(() => {
    latest.current = callback;
  });
  useEffect(() => {
    const listener = () => latest.current();
    openListeners.add(listener);
    return () => void openListeners.delete(listener);
  }, []);
}
