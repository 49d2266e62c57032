import { Navigate } from '@tanstack/react-router';
import { useEffect, type ReactNode } from 'react';

import { signInState, useSignInState } from '@/app/sign-in-state';
import { useService } from '@/services/ServicesProvider';
import { SecretsToken } from '@/services/tokens';

import { DEVICE_TOKEN_KEY } from './sign-in';

/** Shows its content to a signed-in user only; a keychain error counts as signed out. */
export function CloudSessionGate({ children }: { children: ReactNode }) {
  const secrets = useService(SecretsToken);
  const status = useSignInState();

  useEffect(() => {
    let live = true;
    secrets.get(DEVICE_TOKEN_KEY).then(
      (token) => {
        if (!live) return;
        if (token) signInState.setAuthenticated();
        else signInState.setUnauthenticated();
      },
      () => live && signInState.setUnauthenticated(),
    );
    return () => {
      live = false;
    };
  }, [secrets]);

  if (status === 'checking') return <div className="h-full w-full" aria-busy="true" />;
  if (status === 'unauthenticated') return <Navigate to="/login/" replace />;
  return <>{children}</>;
}
