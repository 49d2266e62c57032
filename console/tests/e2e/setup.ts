// Starts what the browser tests talk to: the stand-in daemon on the console's fixed port, a fake
// gateway behind it, and the built console. The run is wrapped in its own network namespace.

import { spawn, type ChildProcess } from 'node:child_process';
import { fileURLToPath } from 'node:url';

import { startFakeGateway, type FakeGateway } from './fake-gateway';
import { serveConsole } from './static-server';

export const DAEMON_URL = 'http://localhost:3030';
export const GATEWAY_PORT = 3032;
export const CONSOLE_PORT = 4173;

const daemonMain = fileURLToPath(new URL('../../../testing/daemon/main.js', import.meta.url));
const dist = fileURLToPath(new URL('../../dist', import.meta.url));

async function waitForDaemon(): Promise<void> {
  for (let attempt = 0; attempt < 100; attempt++) {
    try {
      if ((await fetch(`${DAEMON_URL}/v1/health`)).ok) return;
    } catch {
      // Not listening yet.
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('the stand-in daemon did not come up');
}

let daemon: ChildProcess | undefined;
let gateway: FakeGateway | undefined;
let stopConsole: (() => Promise<void>) | undefined;

export async function setup(): Promise<void> {
  gateway = await startFakeGateway(GATEWAY_PORT);
  daemon = spawn(process.execPath, [daemonMain], {
    env: {
      ...process.env,
      API_PORT: '3030',
      API_GATEWAY_URL: gateway.url,
      OSTREL_DATA_DIR: '/data/ostrel',
    },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  await waitForDaemon();
  stopConsole = await serveConsole(dist, CONSOLE_PORT);
}

export async function teardown(): Promise<void> {
  daemon?.kill();
  await gateway?.close();
  await stopConsole?.();
}
