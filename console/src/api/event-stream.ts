// A server-sent event stream that reopens after failures, resumes from the last event identifier,
// and sleeps while the page is hidden.

import { createParser, type EventSourceMessage } from 'eventsource-parser';

export const DEFAULT_RECONNECT_MS = 1000;

export interface EventStreamOptions {
  url: string;
  /** Checks the answer before its body is read; throwing counts as a connection error. */
  onOpen?: (response: Response) => void;
  onMessage: (message: EventSourceMessage) => void;
  /** Called after each failure; a number answered overrides the wait before reopening. */
  onError?: (error: unknown) => number | void;
  fetch?: typeof fetch;
  /** For tests: the document whose visibility closes and reopens the stream. */
  document?: Pick<Document, 'visibilityState' | 'addEventListener' | 'removeEventListener'>;
}

/** Opens the stream at once; the answer closes it for good. */
export function openEventStream(options: EventStreamOptions): () => void {
  const transport = options.fetch ?? ((input, init) => fetch(input, init));
  const page = options.document ?? (typeof document !== 'undefined' ? document : undefined);

  let closed = false;
  let connection: AbortController | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let lastEventId: string | undefined;
  let reconnectMs = DEFAULT_RECONNECT_MS;

  const schedule = (wait: number) => {
    clearTimeout(timer);
    timer = setTimeout(connect, wait);
  };

  async function read(controller: AbortController): Promise<void> {
    const headers: Record<string, string> = { accept: 'text/event-stream' };
    if (lastEventId) headers['last-event-id'] = lastEventId;
    const response = await transport(options.url, {
      headers,
      credentials: 'include',
      signal: controller.signal,
    });
    options.onOpen?.(response);
    if (!response.body) return;

    const parser = createParser({
      onEvent: (message) => {
        if (message.id !== undefined) lastEventId = message.id || undefined;
        options.onMessage(message);
      },
      onRetry: (milliseconds) => {
        reconnectMs = milliseconds;
      },
    });
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      parser.feed(value);
    }
  }

  function connect(): void {
    if (closed || connection) return;
    if (page?.visibilityState === 'hidden') return;
    const controller = new AbortController();
    connection = controller;
    read(controller).then(
      () => {
        // The server ended the stream: it is not reopened.
        if (connection === controller) connection = null;
      },
      (error: unknown) => {
        if (connection !== controller) return;
        connection = null;
        if (closed || controller.signal.aborted) return;
        const wait = options.onError?.(error);
        schedule(typeof wait === 'number' ? wait : reconnectMs);
      },
    );
  }

  const onVisibility = () => {
    if (page?.visibilityState === 'hidden') {
      connection?.abort();
      connection = null;
      clearTimeout(timer);
    } else {
      connect();
    }
  };

  page?.addEventListener('visibilitychange', onVisibility);
  connect();

  return () => {
    closed = true;
    clearTimeout(timer);
    connection?.abort();
    connection = null;
    page?.removeEventListener('visibilitychange', onVisibility);
  };
}
