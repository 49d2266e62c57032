// The dialog hosts: what they show, and the confirmation that can stack above either of them.

import { useSyncExternalStore, type ReactNode } from 'react';

export const CLEAR_AFTER_MS = 250;

export interface ConfirmOptions {
  title: string;
  description?: string;
  actionLabel?: string;
  cancelLabel?: string;
  variant?: 'default' | 'destructive';
  /** Runs before the confirmation closes, with both buttons disabled meanwhile. */
  action?: () => Promise<unknown>;
}

interface HostState {
  content: ReactNode;
  open: boolean;
  /** Counts the host's openings, so that each one mounts its content afresh. */
  opening: number;
}

interface ConfirmState {
  options: ConfirmOptions | null;
  open: boolean;
  pending: boolean;
}

interface State {
  main: HostState;
  overlay: HostState;
  confirmation: ConfirmState;
}

let state: State = {
  main: { content: null, open: false, opening: 0 },
  overlay: { content: null, open: false, opening: 0 },
  confirmation: { options: null, open: false, pending: false },
};
const subscribers = new Set<() => void>();
const clearTimers: Partial<
  Record<'main' | 'overlay' | 'confirmation', ReturnType<typeof setTimeout>>
> = {};
let answer: ((confirmed: boolean) => void) | null = null;

function update(next: Partial<State>): void {
  state = { ...state, ...next };
  for (const subscriber of subscribers) subscriber();
}

function subscribe(subscriber: () => void): () => void {
  subscribers.add(subscriber);
  return () => subscribers.delete(subscriber);
}

function host(name: 'main' | 'overlay') {
  return {
    /**
     * Opens `content` as a new dialog: one shown again before the last closing was over starts
     * from nothing too, and keeps nothing of the one it replaces.
     */
    show(content: ReactNode): void {
      clearTimeout(clearTimers[name]);
      update({ [name]: { content, open: true, opening: state[name].opening + 1 } });
    },
    /**
     * Closes `opening` now and forgets its content once the closing animation is over. An opening
     * that is no longer shown is left alone: a request of a closed dialog that is answered late
     * never closes the dialog opened after it.
     */
    close(opening: number): void {
      if (!state[name].open || state[name].opening !== opening) return;
      update({ [name]: { ...state[name], open: false } });
      clearTimeout(clearTimers[name]);
      clearTimers[name] = setTimeout(() => {
        if (!state[name].open) update({ [name]: { ...state[name], content: null } });
      }, CLEAR_AFTER_MS);
    },
  };
}

function closeConfirmation(confirmed: boolean): void {
  const settle = answer;
  answer = null;
  update({ confirmation: { ...state.confirmation, open: false, pending: false } });
  clearTimeout(clearTimers.confirmation);
  clearTimers.confirmation = setTimeout(() => {
    if (!state.confirmation.open)
      update({ confirmation: { options: null, open: false, pending: false } });
  }, CLEAR_AFTER_MS);
  settle?.(confirmed);
}

export const dialogs = {
  main: host('main'),
  overlay: host('overlay'),

  /** Asks above whatever is open; resolves true for the action, false for cancel or dismissal. */
  confirm(options: ConfirmOptions): Promise<boolean> {
    answer?.(false);
    clearTimeout(clearTimers.confirmation);
    update({ confirmation: { options, open: true, pending: false } });
    return new Promise((resolve) => {
      answer = resolve;
    });
  },

  async accept(): Promise<void> {
    const action = state.confirmation.options?.action;
    if (action) {
      update({ confirmation: { ...state.confirmation, pending: true } });
      try {
        await action();
      } catch {
        // The action reports its own failure; the confirmation still closes.
      }
    }
    closeConfirmation(true);
  },

  dismiss(): void {
    if (state.confirmation.pending) return;
    closeConfirmation(false);
  },
};

export function useDialogStore(): State {
  return useSyncExternalStore(subscribe, () => state);
}
