import { useEffect } from 'react';

import { holdSubscription } from '@/lib/subscription';
import { useService } from '@/services/ServicesProvider';
import { CloudSessionToken, SecretsToken } from '@/services/tokens';

import { completeSignIn } from './sign-in';

/** Mounted once at the root: each link opened into the application may finish a sign-in. */
export function SignInCallbackListener() {
  const session = useService(CloudSessionToken);
  const secrets = useService(SecretsToken);

  useEffect(() => {
    let live = true;
    const stop = holdSubscription(
      session.onAuthCallback((url) => void completeSignIn(url, secrets, () => live)),
    );
    return () => {
      live = false;
      stop();
    };
  }, [session, secrets]);

  return null;
}
