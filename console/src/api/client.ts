// Every request of the console goes through `apiRequest`: one place for addresses, retries,
// time-outs and the error type that the error handler reads.

import ky, { HTTPError, type KyInstance, type Options } from 'ky';

export const BASE_URL = 'http://localhost:3030';
export const GATEWAY_BASE_URL = `${BASE_URL}/v1/external/channel`;
export const CLOUD_URL = 'http://localhost:3030';

export type ApiClient = 'daemon' | 'gateway' | 'cloud';

const baseUrls = new Map<ApiClient, string>();

/** Filled once at start-up, before the first request. */
export function registerBaseUrls(urls: Record<ApiClient, string>): void {
  for (const [client, url] of Object.entries(urls)) baseUrls.set(client as ApiClient, url);
}

/** An HTTP error answer. `code` is the body's, else "UNKNOWN_ERROR". */
export class ApiError extends Error {
  override readonly name = 'ApiError';
  readonly code: string;
  readonly status: number;
  readonly data: unknown;

  constructor(message: string, code: string, status: number, data: unknown) {
    super(message);
    this.code = code;
    this.status = status;
    this.data = data;
  }
}

export type Method = 'GET' | 'POST' | 'PUT' | 'DELETE' | 'PATCH' | 'HEAD';
export type ResponseType = 'json' | 'text' | 'blob' | 'arrayBuffer' | 'stream' | 'formData';

export interface RetryPolicy {
  limit: number;
  /** The wait before retry `attempt` (1-based), when the answer names none. */
  delay: (attempt: number) => number;
}

const RETRY_CAP_MS = 10_000;
const RETRY_BASE_MS = 300;

/** A uniformly random share of 300 ms × 2^(attempt − 1), at most 10 s. */
export function backoffDelay(attempt: number, random: () => number = Math.random): number {
  return Math.min(RETRY_CAP_MS, random() * RETRY_BASE_MS * 2 ** (attempt - 1));
}

export const DEFAULT_RETRY: RetryPolicy = { limit: 2, delay: backoffDelay };
export const DEFAULT_TIMEOUT_MS = 30_000;

export interface ApiRequest {
  url: string;
  method?: Method;
  params?: Record<string, unknown>;
  data?: unknown;
  responseType?: ResponseType;
  signal?: AbortSignal;
  headers?: Record<string, string>;
  retry?: RetryPolicy;
  timeout?: number;
  baseUrl?: string;
  client?: ApiClient;
  /** For tests: the transport. */
  fetch?: typeof fetch;
}

export interface ApiResponse<T> {
  data: T;
  status: number;
  statusText: string;
}

function isAbsolute(url: string): URL | null {
  if (!/^[a-z][a-z\d+.-]*:/i.test(url)) return null;
  try {
    return new URL(url);
  } catch {
    return null;
  }
}

export function buildUrl(path: string, base: string | undefined): string {
  if (base === undefined) return path;
  const absolute = isAbsolute(path);
  let rest = absolute ? absolute.pathname + absolute.search + absolute.hash : path;
  if (!rest.startsWith('/')) rest = `/${rest}`;
  return base.replace(/\/$/, '') + rest;
}

function queryValue(value: unknown): string {
  if (value instanceof Date) return value.toISOString();
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

export function buildQuery(params: Record<string, unknown> | undefined): URLSearchParams {
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(params ?? {})) {
    if (value === null || value === undefined) continue;
    query.append(key, queryValue(value));
  }
  return query;
}

function isRawBody(data: unknown): data is BodyInit {
  return (
    typeof data === 'string' ||
    data instanceof Blob ||
    data instanceof FormData ||
    data instanceof URLSearchParams ||
    data instanceof ReadableStream ||
    data instanceof ArrayBuffer ||
    ArrayBuffer.isView(data)
  );
}

const IDEMPOTENT_METHODS = ['get', 'put', 'head', 'delete', 'options', 'trace'];
const RETRIED_STATUSES = [408, 413, 429, 500, 502, 503, 504];
const RETRY_AFTER_STATUSES = [413, 429, 503];
// The headers that may name the wait before a retry, in the order the transport reads them.
const RETRY_AFTER_HEADERS = [
  'Retry-After',
  'RateLimit-Reset',
  'X-RateLimit-Retry-After',
  'X-RateLimit-Reset',
  'X-Rate-Limit-Reset',
];

/**
 * The transport retries 413 only when the answer names a wait; without one it would give up at
 * once. Forcing the retry here gives 413 the plain back-off that 408 and 429 get. Like the
 * transport, only the first of these headers present counts, and an empty one names no wait.
 */
function retriesPayloadTooLarge({ error }: { error: Error }): true | undefined {
  if (!(error instanceof HTTPError) || error.response.status !== 413) return undefined;
  const { headers } = error.response;
  const wait = RETRY_AFTER_HEADERS.map((name) => headers.get(name)).find((value) => value !== null);
  return wait ? undefined : true;
}

function instance(request: ApiRequest): KyInstance {
  const retry = request.retry ?? DEFAULT_RETRY;
  return ky.create({
    credentials: 'include',
    timeout: request.timeout ?? DEFAULT_TIMEOUT_MS,
    retry: {
      limit: retry.limit,
      methods: IDEMPOTENT_METHODS,
      statusCodes: RETRIED_STATUSES,
      afterStatusCodes: RETRY_AFTER_STATUSES,
      backoffLimit: RETRY_CAP_MS,
      delay: retry.delay,
      retryOnTimeout: true,
      shouldRetry: retriesPayloadTooLarge,
    },
    throwHttpErrors: true,
    ...(request.fetch ? { fetch: request.fetch } : {}),
  });
}

async function errorBody(response: Response): Promise<Record<string, unknown> | null> {
  try {
    const body: unknown = await response.json();
    return body !== null && typeof body === 'object' ? (body as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

async function toApiError(error: HTTPError): Promise<ApiError> {
  const body = await errorBody(error.response);
  const message =
    text(body?.message) ?? text(body?.error) ?? text(error.message) ?? 'UNKNOWN_ERROR';
  const code = text(body?.code) ?? 'UNKNOWN_ERROR';
  return new ApiError(message, code, error.response.status, body);
}

async function readBody(response: Response, type: ResponseType): Promise<unknown> {
  if (response.status === 204 || response.headers.get('content-length') === '0') return undefined;
  switch (type) {
    case 'json': {
      const body = await response.text();
      return body === '' ? undefined : JSON.parse(body);
    }
    case 'stream':
      return response.body;
    default:
      return response[type]();
  }
}

/** Sends one request; raises `ApiError` for an error answer and the transport's error otherwise. */
export async function apiRequest<T = unknown>(request: ApiRequest): Promise<ApiResponse<T>> {
  const base =
    request.baseUrl ?? (request.client ? baseUrls.get(request.client) : baseUrls.get('daemon'));
  const url = buildUrl(request.url, base);
  // As text, since the shell's engine on Linux predates URLSearchParams.size, which both this
  // module and the transport would otherwise read: every query would be dropped.
  const query = buildQuery(request.params).toString();

  const options: Options = {
    method: request.method ?? 'GET',
    ...(query !== '' ? { searchParams: query } : {}),
    ...(request.signal ? { signal: request.signal } : {}),
    ...(request.headers ? { headers: request.headers } : {}),
  };
  if (request.data !== undefined) {
    if (isRawBody(request.data)) options.body = request.data;
    else options.json = request.data;
  }

  let response: Response;
  try {
    response = await instance(request)(url, options);
  } catch (error) {
    if (error instanceof HTTPError) throw await toApiError(error);
    throw error;
  }
  const data = (await readBody(response, request.responseType ?? 'json')) as T;
  return { data, status: response.status, statusText: response.statusText };
}
