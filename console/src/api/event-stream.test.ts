import { describe, expect, it, vi } from 'vitest';

import { openEventStream } from './event-stream';
import { parseServerEvent } from './server-events';

function streamOf(text: string): Response {
  return new Response(new Blob([text]).stream(), {
    headers: { 'content-type': 'text/event-stream' },
  });
}

const never = () => new Promise<Response>(() => {});

describe('openEventStream', () => {
  it('joins data lines with a line feed and splits at CR, LF and CRLF', async () => {
    const messages: string[] = [];
    const fetch = vi
      .fn()
      .mockResolvedValueOnce(streamOf('data: one\r\ndata: two\r\n\r\ndata:three\rdata: four\n\n'))
      .mockImplementation(never);
    const close = openEventStream({
      url: 'http://x/events',
      fetch,
      onMessage: ({ data }) => messages.push(data),
    });
    await vi.waitFor(() => expect(messages).toEqual(['one\ntwo', 'three\nfour']));
    close();
  });

  it('reopens after a failure with the last event id, after the retry the server named', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    let pulled = false;
    const dropping = () =>
      new Response(
        new ReadableStream({
          start(controller) {
            controller.enqueue(new TextEncoder().encode('retry: 40\nid: 7\ndata: x\n\n'));
          },
          // Drops the connection once the first chunk has been read.
          pull(controller) {
            if (pulled) controller.error(new Error('dropped'));
            pulled = true;
          },
        }),
        { headers: { 'content-type': 'text/event-stream' } },
      );
    const fetch = vi.fn().mockResolvedValueOnce(dropping()).mockImplementation(never);
    const onError = vi.fn();
    const close = openEventStream({ url: 'http://x/e', fetch, onMessage: () => {}, onError });
    while (onError.mock.calls.length === 0) await new Promise((resolve) => setImmediate(resolve));
    await vi.advanceTimersByTimeAsync(39);
    expect(fetch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(new Headers(fetch.mock.calls[1]?.[1]?.headers).get('last-event-id')).toBe('7');
    close();
    vi.useRealTimers();
  });

  it('does not reopen a stream that the server ended', async () => {
    vi.useFakeTimers();
    const fetch = vi.fn().mockImplementation(async () => streamOf('data: only\n\n'));
    const close = openEventStream({ url: 'http://x/e', fetch, onMessage: () => {} });
    await vi.advanceTimersByTimeAsync(5000);
    expect(fetch).toHaveBeenCalledTimes(1);
    close();
    vi.useRealTimers();
  });
});

describe('parseServerEvent', () => {
  it('drops empty and broken data and keeps named events whole', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(parseServerEvent('')).toBeNull();
    expect(parseServerEvent('{not json')).toBeNull();
    expect(error.mock.calls[0]?.[0]).toBe('[SSE] Failed to parse server event:');
    expect(parseServerEvent('{"payload":{}}')).toBeNull();
    const event = { name: 'integration.issue.opened', payload: { threadId: 't' }, ownerId: 'o' };
    expect(parseServerEvent(JSON.stringify(event))).toEqual(event);
    error.mockRestore();
  });
});
