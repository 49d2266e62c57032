import { useEffect } from 'react';

import { useService } from '@/services/ServicesProvider';
import { CloudSessionToken, SecretsToken } from '@/services/tokens';

import { completeSignIn } from './sign-in';

/** Mounted once at the root: each link opened into the application may finish a sign-in. */
export function SignInCallbackListener() {
  const session = useService(CloudSessionToken);
  const secrets = useService(SecretsToken);

  useEffect(() => {
    let live = true;
    let stop: (() => void) | undefined;
    session
      .onAuthCallback((url) => void completeSignIn(url, secrets, () => live))
      .then(
        (unlisten) => {
          if (live) stop = unlisten;
          else unlisten();
        },
        () => {},
      );
    return () => {
      live = false;
      stop?.();
    };
  }, [session, secrets]);

  return null;
}
