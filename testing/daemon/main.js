#!/usr/bin/env node
// Entry of the stand-in daemon. README.md lists its settings.

import { startDaemon } from './daemon.js';

const PARENT_CHECK_MS = 1000;

function exitWithParent(pid) {
  setInterval(() => {
    try {
      process.kill(pid, 0);
    } catch (error) {
      if (error.code === 'ESRCH') process.exit(0);
    }
  }, PARENT_CHECK_MS);
}

// The shell finds leftover sidecars by their command line, which would otherwise begin with "node".
process.title = process.argv[1];

const { env } = process;
try {
  const port = await startDaemon({
    port: Number(env.API_PORT ?? 3030),
    gatewayUrl: env.API_GATEWAY_URL ?? 'http://localhost:3032',
    data: env.OSTREL_STAND_IN_DATA ?? 'demo',
    dataDir: env.OSTREL_DATA_DIR ?? '(in memory)',
  });
  console.log(`stand-in daemon listening on http://localhost:${port}`);
} catch (error) {
  console.error(`stand-in daemon: ${error.message}`);
  process.exit(1);
}

if (env.OSTREL_PARENT_PID) exitWithParent(Number(env.OSTREL_PARENT_PID));
