// Loaded by the build, outside any browser, to pre-render the entry page's first frame.
import { renderToStaticMarkup } from 'react-dom/server';

import { FirstFrame } from './FirstFrame';

export function firstFrameMarkup(): string {
  return renderToStaticMarkup(<FirstFrame />);
}
