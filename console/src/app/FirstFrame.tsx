import type { ReactNode } from 'react';

import { AppChrome } from './AppChrome';
import { ServicesSplash } from './ServicesSplash';

/** The window's column: the title bar above, the screens below. */
export function Frame({ children }: { children: ReactNode }) {
  return (
    <div className="flex h-full flex-col">
      <AppChrome />
      <div className="min-h-0 flex-1 overflow-hidden">{children}</div>
    </div>
  );
}

/**
 * The frame that the entry page carries before any script runs, rendered from these same
 * components when the console is built, so that the console's first render matches it.
 */
export function FirstFrame() {
  return (
    <Frame>
      <ServicesSplash />
    </Frame>
  );
}
