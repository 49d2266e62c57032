// Puts the routes and the data together and serves them on the loopback addresses.

import { once } from 'node:events';
import { createServer } from 'node:http';

import { allowOrigin, findRoute, readRequest, Refusal, sendJson } from './http.js';
import { accountRoutes } from './routes/account.js';
import { controlRoutes, takeCannedAnswer } from './routes/control.js';
import { issueRoutes } from './routes/issues.js';
import { loopRoutes } from './routes/loops.js';
import { overviewRoutes } from './routes/overview.js';
import { threadSettingsRoutes } from './routes/thread-settings.js';
import { threadRoutes } from './routes/threads.js';
import { World } from './world.js';

const RELAY_PREFIX = '/v1/external/channel/';
const CONTROL_PREFIX = '/_control/';
const REMEMBERED_REQUESTS = 5000;

const ROUTES = {
  'GET /v1/health': () => ({ status: 'ok', components: { db: { status: 'up', gate: true } } }),
  ...overviewRoutes,
  ...threadRoutes,
  ...threadSettingsRoutes,
  ...loopRoutes,
  ...issueRoutes,
  ...accountRoutes,
  ...controlRoutes,
};

// With the status it was answered with, once the answer is written.
function remember(world, { method, path, query, body, headers }, response) {
  if (path.startsWith(CONTROL_PREFIX)) return;
  const record = { method, path, query, body, authorization: headers.authorization };
  response.on('finish', () => (record.status = response.statusCode));
  world.requests.push(record);
  if (world.requests.length > REMEMBERED_REQUESTS) world.requests.shift();
}

// A route returns the JSON to answer with, nothing for 204, or writes the response itself.
async function answer(world, request, response) {
  remember(world, request, response);

  const canned = takeCannedAnswer(world, request);
  if (canned?.delayMs !== undefined) await new Promise((done) => setTimeout(done, canned.delayMs));
  else if (canned) return sendJson(response, canned.status, canned.body);
  if (request.path.startsWith(RELAY_PREFIX)) {
    return world.gateway.relay(request, request.target.slice(RELAY_PREFIX.length), response);
  }

  const { handler, params } = findRoute(ROUTES, request);
  const result = await handler(world, { ...request, params }, response);
  if (!response.headersSent) sendJson(response, result === undefined ? 204 : 200, result);
}

async function serve(world, incoming, response) {
  try {
    allowOrigin(incoming, response);
    if (incoming.method === 'OPTIONS') return sendJson(response, 204);
    await answer(world, await readRequest(incoming), response);
  } catch (error) {
    if (!(error instanceof Refusal)) console.error(error);
    if (response.headersSent) return response.destroy();
    const { status = 500, code = 'INTERNAL_ERROR', message } = error;
    sendJson(response, status, { code, message });
  }
}

async function listen(world, port, host) {
  const server = createServer((request, response) => serve(world, request, response));
  await once(server.listen(port, host), 'listening');
  return server;
}

/**
 * Goes silent for `ms` as a daemon that has stopped: open connections, event streams included,
 * are cut and new ones refused; then it listens again on the same addresses, with what it knew.
 */
async function goDown(servers, ms) {
  const addresses = servers.map((server) => server.address());
  await Promise.all(
    servers.map((server) => {
      const closed = once(server, 'close');
      server.close();
      server.closeAllConnections();
      return closed;
    }),
  );
  await new Promise((resolve) => setTimeout(resolve, ms));
  for (const [index, server] of servers.entries()) {
    const { port, address } = addresses[index];
    await once(server.listen(port, address), 'listening');
  }
}

/** Serves until the process ends, and resolves to the port once it listens. */
export async function startDaemon({ port, ...settings }) {
  const world = new World(settings);
  const servers = [await listen(world, port, '127.0.0.1')];
  const boundPort = servers[0].address().port;

  // "localhost" may mean ::1. A machine without IPv6 is served well enough by the first listener.
  const ipv6 = await listen(world, boundPort, '::1').catch(() => undefined);
  if (ipv6) servers.push(ipv6);
  world.goDown = (ms) => goDown(servers, ms).catch((error) => console.error(error));
  return boundPort;
}
