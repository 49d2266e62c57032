import { describe, expect, it } from 'vitest';

import {
  ApiError,
  apiRequest,
  backoffDelay,
  buildQuery,
  buildUrl,
  type RetryPolicy,
} from './client';

const NO_WAIT: RetryPolicy = { limit: 2, delay: () => 0 };

/** A transport that answers each call with the next of `answers`, and counts the calls. */
function transport(...answers: (() => Response)[]) {
  const calls: Request[] = [];
  const fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
    calls.push(new Request(input, init));
    const next = answers[Math.min(calls.length - 1, answers.length - 1)];
    if (!next) throw new Error('no answer');
    return next();
  };
  return { calls, fetch: fetch as typeof globalThis.fetch };
}

const json = (status: number, body: unknown) => () =>
  new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });

describe('apiRequest', () => {
  it('retries an idempotent request after 503 and succeeds on the third answer', async () => {
    const { calls, fetch } = transport(json(503, {}), json(503, {}), json(200, { ok: true }));
    const answer = await apiRequest({
      url: '/v1/ui/home',
      baseUrl: 'http://x',
      fetch,
      retry: NO_WAIT,
    });
    expect(answer.data).toEqual({ ok: true });
    expect(calls).toHaveLength(3);
  });

  it.each([
    [408, {}],
    [413, {}],
    [413, { 'Retry-After': '0' }],
    [413, { 'Retry-After': '' }],
    [429, {}],
    [429, { 'Retry-After': '0' }],
    [500, {}],
    [502, {}],
    [503, { 'Retry-After': '0' }],
    [504, {}],
  ])('retries a GET answered %i with headers %j', async (status, headers) => {
    const { calls, fetch } = transport(
      () => new Response('{}', { status, headers }),
      json(200, { ok: true }),
    );
    const answer = await apiRequest({ url: '/a', baseUrl: 'http://x', fetch, retry: NO_WAIT });
    expect(answer.data).toEqual({ ok: true });
    expect(calls).toHaveLength(2);
  });

  it.each([400, 404, 409, 501])('raises a GET answered %i without a retry', async (status) => {
    const { calls, fetch } = transport(json(status, {}), json(200, {}));
    await expect(
      apiRequest({ url: '/a', baseUrl: 'http://x', fetch, retry: NO_WAIT }),
    ).rejects.toMatchObject({ status });
    expect(calls).toHaveLength(1);
  });

  it('never retries a POST', async () => {
    const { calls, fetch } = transport(json(503, { code: 'RATE_LIMITED' }), json(200, {}));
    await expect(
      apiRequest({
        url: '/v1/threads',
        baseUrl: 'http://x',
        method: 'POST',
        data: {},
        fetch,
        retry: NO_WAIT,
      }),
    ).rejects.toMatchObject({ code: 'RATE_LIMITED', status: 503 });
    expect(calls).toHaveLength(1);
  });

  it('raises the body code of an error answer, with its status', async () => {
    const { fetch } = transport(json(409, { code: 'THREAD_PAUSED', message: 'paused, really' }));
    const error = await apiRequest({ url: '/a', baseUrl: 'http://x', method: 'POST', fetch }).catch(
      (e) => e,
    );
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ code: 'THREAD_PAUSED', status: 409, message: 'paused, really' });
  });

  it('raises UNKNOWN_ERROR with the transport text for a body that is not JSON', async () => {
    const { fetch } = transport(() => new Response('<html>oops</html>', { status: 400 }));
    const error = await apiRequest({ url: '/a', baseUrl: 'http://x', method: 'POST', fetch }).catch(
      (e) => e,
    );
    expect(error.code).toBe('UNKNOWN_ERROR');
    expect(error.message).toMatch(/400/);
  });

  it('reads 204 and an empty body as no data, and sends objects as JSON', async () => {
    const { calls, fetch } = transport(() => new Response(null, { status: 204 }));
    const answer = await apiRequest({
      url: '/a',
      baseUrl: 'http://x',
      method: 'PUT',
      data: { a: 1 },
      fetch,
    });
    expect(answer.data).toBeUndefined();
    expect(calls[0]?.headers.get('content-type')).toMatch(/json/);
    expect(await calls[0]?.text()).toBe('{"a":1}');
    expect(calls[0]?.credentials).toBe('include');
  });

  it("sends the query where URLSearchParams has no size, as in the shell's engine on Linux", async () => {
    const size = Object.getOwnPropertyDescriptor(URLSearchParams.prototype, 'size');
    Reflect.deleteProperty(URLSearchParams.prototype, 'size');
    try {
      const { calls, fetch } = transport(json(200, {}));
      await apiRequest({ url: '/a', baseUrl: 'http://x', params: { platform: 'WHATSAPP' }, fetch });
      expect(calls[0]?.url).toBe('http://x/a?platform=WHATSAPP');
    } finally {
      if (size) Object.defineProperty(URLSearchParams.prototype, 'size', size);
    }
  });
});

describe('building a request', () => {
  it.each([
    ['/v1/home', 'http://d:3030', 'http://d:3030/v1/home'],
    ['v1/home', 'http://d:3030/', 'http://d:3030/v1/home'],
    ['http://elsewhere/v1/home?a=1#f', 'http://d:3030', 'http://d:3030/v1/home?a=1#f'],
    ['/v1/home', undefined, '/v1/home'],
  ])('joins %s to %s', (path, base, expected) => {
    expect(buildUrl(path, base)).toBe(expected);
  });

  it('leaves out null and missing values and writes dates and objects as text', () => {
    const when = new Date('2026-01-02T03:04:05.000Z');
    const query = buildQuery({ a: null, b: undefined, c: when, d: { at: when }, e: false, f: 3 });
    expect(query.toString()).toBe(
      new URLSearchParams({
        c: '2026-01-02T03:04:05.000Z',
        d: '{"at":"2026-01-02T03:04:05.000Z"}',
        e: 'false',
        f: '3',
      }).toString(),
    );
  });

  it('waits a random share of 300 ms doubling per retry, never above 10 s', () => {
    expect(backoffDelay(1, () => 1)).toBe(300);
    expect(backoffDelay(2, () => 1)).toBe(600);
    expect(backoffDelay(2, () => 0.5)).toBe(300);
    expect(backoffDelay(10, () => 1)).toBe(10_000);
  });
});
