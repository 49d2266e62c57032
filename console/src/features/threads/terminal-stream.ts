// The live output of one issue's terminal: its last frames and whether the stream is open.

import { useEffect, useState } from 'react';

import { BASE_URL } from '@/api/client';
import { openEventStream, type EventStreamOptions } from '@/api/event-stream';
import type { TerminalFrame } from '@/api/types';

export const MAX_FRAMES = 500;
export const TERMINAL_RECONNECT_MS = 500;

/** Appends `frame`, dropping the oldest beyond the cap. */
export function appendFrame(
  frames: readonly TerminalFrame[],
  frame: TerminalFrame,
): TerminalFrame[] {
  const next =
    frames.length >= MAX_FRAMES ? frames.slice(frames.length - MAX_FRAMES + 1) : [...frames];
  next.push(frame);
  return next;
}

export function parseFrame(data: string): TerminalFrame | null {
  try {
    const frame = JSON.parse(data) as TerminalFrame;
    if (
      frame?.name === 'browser.terminal_output_appended' ||
      frame?.name === 'browser.terminal_action_detected'
    ) {
      return frame;
    }
    return null;
  } catch (error) {
    console.warn('[terminal-sse] failed to parse frame:', error);
    return null;
  }
}

export function terminalStreamOptions(
  issueId: string,
  onOpen: () => void,
  onFrame: (frame: TerminalFrame) => void,
  onDown: () => void,
): EventStreamOptions {
  return {
    url: `${BASE_URL}/v1/terminal/sessions/${encodeURIComponent(issueId)}/stream`,
    onOpen: (response) => {
      if (!response.ok) throw new Error(`terminal stream refused with ${response.status}`);
      onOpen();
    },
    onMessage: ({ data }) => {
      const frame = parseFrame(data);
      if (frame) onFrame(frame);
    },
    onError: (error) => {
      onDown();
      console.warn('[terminal-sse] connection error, retrying:', error);
      return TERMINAL_RECONNECT_MS;
    },
  };
}

export function useTerminalStream(issueId: string): { frames: TerminalFrame[]; live: boolean } {
  const [frames, setFrames] = useState<TerminalFrame[]>([]);
  const [live, setLive] = useState(false);

  useEffect(() => {
    setFrames([]);
    setLive(false);
    return openEventStream(
      terminalStreamOptions(
        issueId,
        () => {
          setFrames([]);
          setLive(true);
        },
        (frame) => setFrames((current) => appendFrame(current, frame)),
        () => setLive(false),
      ),
    );
  }, [issueId]);

  return { frames, live };
}
