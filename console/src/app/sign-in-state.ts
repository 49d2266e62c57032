import { useSyncExternalStore } from 'react';

export type SignInStatus = 'checking' | 'authenticated' | 'unauthenticated';

let status: SignInStatus = 'checking';
const subscribers = new Set<() => void>();

function set(next: SignInStatus): void {
  status = next;
  for (const subscriber of subscribers) subscriber();
}

export const signInState = {
  get: () => status,
  setAuthenticated: () => set('authenticated'),
  setUnauthenticated: () => set('unauthenticated'),
  /** For tests and a fresh page: back to "checking". */
  reset: () => set('checking'),
};

export function useSignInState(): SignInStatus {
  return useSyncExternalStore(
    (subscriber) => {
      subscribers.add(subscriber);
      return () => subscribers.delete(subscriber);
    },
    () => status,
  );
}
