// Runs a command in a network namespace of its own when running as root, so that the browser
// tests may take the console's fixed daemon port (3030) beside anything else on this machine.
import { spawnSync } from 'node:child_process';

const command = process.argv.slice(2);
const isolate = process.getuid?.() === 0 && spawnSync('unshare', ['-n', 'true']).status === 0;
const [program, ...args] = isolate
  ? ['unshare', '-n', 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh', ...command]
  : command;
const { status } = spawnSync(program, args, { stdio: 'inherit' });
process.exit(status ?? 1);
