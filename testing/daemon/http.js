// Requests, answers, routing and event streams over Node's HTTP server.

import { buffer } from 'node:stream/consumers';

const CONSOLE_ORIGIN = /^(app:\/\/localhost|http:\/\/(localhost|127\.0\.0\.1)(:\d+)?)$/;

/** Thrown by a route to answer with the daemon's error body. */
export class Refusal extends Error {
  constructor(status, code) {
    super(code.toLowerCase().replaceAll('_', ' '));
    this.status = status;
    this.code = code;
  }
}

export function refuseUnless(condition, code, status = 400) {
  if (!condition) throw new Refusal(status, code);
}

/** Returns `value`, or refuses with 404 when there is none. */
export function found(value, code) {
  refuseUnless(value, code, 404);
  return value;
}

/** Admits the console's pages, with credentials, and refuses the pages of any other origin. */
export function allowOrigin({ headers }, response) {
  if (!headers.origin) return;
  refuseUnless(CONSOLE_ORIGIN.test(headers.origin), 'FORBIDDEN', 403);

  response.setHeader('Access-Control-Allow-Origin', headers.origin);
  response.setHeader('Access-Control-Allow-Credentials', 'true');
  response.setHeader('Access-Control-Allow-Methods', 'GET, POST, PUT, DELETE');
  response.setHeader('Access-Control-Allow-Headers', 'authorization, content-type, last-event-id');
  response.setHeader('Vary', 'Origin');
}

function parseBody(bytes) {
  try {
    return bytes.length > 0 ? JSON.parse(bytes) : {};
  } catch {
    throw new Refusal(400, 'INVALID_REQUEST');
  }
}

export async function readRequest(incoming) {
  const url = new URL(incoming.url, 'http://localhost');
  const bytes = await buffer(incoming);
  return {
    method: incoming.method,
    headers: incoming.headers,
    path: url.pathname,
    target: url.pathname + url.search,
    query: Object.fromEntries(url.searchParams),
    bytes,
    body: parseBody(bytes),
  };
}

/** Looks a request up in a table whose keys read like "GET /v1/issues/:issueId". */
export function findRoute(routes, { method, path }) {
  for (const [route, handler] of Object.entries(routes)) {
    const pattern = new RegExp(`^${route.replace(/:(\w+)/g, '(?<$1>[^/]+)')}$`);
    const match = pattern.exec(`${method} ${path}`);
    if (match) return { handler, params: match.groups ?? {} };
  }
  throw new Refusal(404, 'NOT_FOUND');
}

export function send(response, status, contentType, body) {
  response.writeHead(status, { 'Content-Type': contentType, 'Cache-Control': 'no-store' });
  response.end(body);
}

export function sendJson(response, status, value) {
  send(response, status, 'application/json', JSON.stringify(value));
}

/** A server-sent event stream. Listeners get only what is published while they are connected. */
export class EventStream {
  #listeners = new Set();

  get size() {
    return this.#listeners.size;
  }

  attach(response) {
    response.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
    response.write(': connected\n\n');
    this.#listeners.add(response);
    response.on('close', () => this.#listeners.delete(response));
  }

  publish(value) {
    for (const response of this.#listeners) response.write(`data: ${JSON.stringify(value)}\n\n`);
  }
}
