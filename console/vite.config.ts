import { copyFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import react from '@vitejs/plugin-react';
import { defineConfig, runnerImport, type Plugin } from 'vite';

const alias = { '@': fileURLToPath(new URL('./src', import.meta.url)) };

/**
 * Puts the console's first frame (title bar and services splash) into the entry page, rendered
 * from the console's own components, so that the window shows it while the scripts load and the
 * first render finds it in place. The build also writes the page as "_shell.html", byte for byte.
 */
function firstFrame(): Plugin {
  return {
    name: 'ostrel-first-frame',
    async transformIndexHtml(html) {
      const { module } = await runnerImport<{ firstFrameMarkup: () => string }>(
        './src/app/first-frame-markup.tsx',
        { configFile: false, resolve: { alias }, logLevel: 'silent' },
      );
      const root = '<div id="root"></div>';
      if (!html.includes(root)) throw new Error(`index.html has no ${root}`);
      return html.replace(root, `<div id="root">${module.firstFrameMarkup()}</div>`);
    },
    writeBundle(options) {
      const folder = options.dir ?? 'dist';
      copyFileSync(join(folder, 'index.html'), join(folder, '_shell.html'));
    },
  };
}

/**
 * Serves the shell's own boot-error page from the development server too, for the shell's
 * development build, whose windows all load from here. The built console does not carry it: the
 * shell adds it to its built-in assets.
 */
function bootErrorPage(): Plugin {
  const page = fileURLToPath(new URL('../desktop/shell/pages/boot-error.html', import.meta.url));
  return {
    name: 'ostrel-boot-error-page',
    apply: 'serve',
    configureServer(server) {
      server.middlewares.use('/boot-error.html', (_request, response) => {
        response.setHeader('Content-Type', 'text/html; charset=utf-8');
        response.end(readFileSync(page));
      });
    },
  };
}

// The shell's web view is Chromium 102: nothing newer may reach the bundle.
export default defineConfig({
  plugins: [react(), firstFrame(), bootErrorPage()],
  resolve: { alias },
  build: {
    target: 'chrome102',
    cssTarget: 'chrome102',
    outDir: 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 800,
  },
  server: { port: 5173, strictPort: true },
});
