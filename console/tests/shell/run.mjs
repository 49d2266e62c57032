// Runs the console's tests inside the real shell when the shell has been built (./dev test hands
// over its bin folder), each in the display, bus and network of its own that the shell's tests use.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const bin = process.env.OSTREL_BIN_DIR;
if (!bin || !existsSync(join(bin, 'ostrel_desktop')) || !existsSync(join(bin, 'ostrel-gateway'))) {
  console.log('the shell is not built: skipping the tests inside it');
  process.exit(0);
}
const withDisplay = fileURLToPath(
  new URL('../../../tests/desktop/with_display.sh', import.meta.url),
);
const { status } = spawnSync(withDisplay, ['npx', 'vitest', 'run', '--project', 'shell'], {
  stdio: 'inherit',
});
process.exit(status ?? 1);
