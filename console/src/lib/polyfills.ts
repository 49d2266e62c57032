// The shell's engine (Chromium 102) lacks these, and the request library reaches for them when a
// caller's signal meets a retry.

type SignalStatics = typeof AbortSignal & {
  any?: (signals: AbortSignal[]) => AbortSignal;
  timeout?: (milliseconds: number) => AbortSignal;
};

const statics = AbortSignal as SignalStatics;

if (typeof statics.any !== 'function') {
  statics.any = (signals) => {
    const controller = new AbortController();
    for (const signal of signals) {
      if (signal.aborted) {
        controller.abort(signal.reason);
        break;
      }
      signal.addEventListener('abort', () => controller.abort(signal.reason), { once: true });
    }
    return controller.signal;
  };
}

if (typeof statics.timeout !== 'function') {
  statics.timeout = (milliseconds) => {
    const controller = new AbortController();
    setTimeout(
      () => controller.abort(new DOMException('signal timed out', 'TimeoutError')),
      milliseconds,
    );
    return controller.signal;
  };
}

export {};
