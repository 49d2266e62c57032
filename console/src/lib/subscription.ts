/**
 * Holds a subscription whose stop function arrives asynchronously. The answer ends it: at once if
 * the stop has arrived, else as soon as it does. A subscription that fails to start is ignored.
 */
export function holdSubscription(starting: Promise<() => void>): () => void {
  let stop: (() => void) | undefined;
  let ended = false;
  starting.then(
    (arrived) => {
      if (ended) arrived();
      else stop = arrived;
    },
    () => {},
  );
  return () => {
    ended = true;
    stop?.();
  };
}
