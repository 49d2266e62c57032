/**
 * An agent writes a LINK artifact's reference, so it is only followed when it is a web address;
 * anything else (a "javascript:" URL, say) is shown as text.
 */
export function webLink(ref: string): string | null {
  let url: URL;
  try {
    url = new URL(ref);
  } catch {
    return null;
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
}
