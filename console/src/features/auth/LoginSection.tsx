import { useNavigate } from '@tanstack/react-router';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { reportShellError } from '@/api/report-error';
import { useSignInState } from '@/app/sign-in-state';
import { useService } from '@/services/ServicesProvider';
import { CloudSessionToken } from '@/services/tokens';
import { Button } from '@/ui/button';
import { Logo } from '@/ui/Logo';

import { markSignInPending, onSignInFailed, signInUrl, type IdentityProvider } from './sign-in';

function GitHubGlyph() {
  return (
    <svg viewBox="0 0 24 24" aria-hidden="true" fill="currentColor">
      <path d="M12 .5a11.5 11.5 0 0 0-3.64 22.41c.58.1.79-.25.79-.56v-2c-3.2.7-3.88-1.37-3.88-1.37-.52-1.33-1.28-1.69-1.28-1.69-1.05-.72.08-.7.08-.7 1.16.08 1.77 1.19 1.77 1.19 1.03 1.77 2.7 1.26 3.36.96.1-.75.4-1.26.73-1.55-2.55-.29-5.24-1.28-5.24-5.68 0-1.26.45-2.28 1.19-3.09-.12-.29-.52-1.46.11-3.05 0 0 .97-.31 3.17 1.18a11 11 0 0 1 5.77 0c2.2-1.49 3.17-1.18 3.17-1.18.63 1.59.23 2.76.11 3.05.74.81 1.19 1.83 1.19 3.09 0 4.41-2.69 5.38-5.26 5.67.41.36.78 1.06.78 2.14v3.17c0 .31.21.67.8.56A11.5 11.5 0 0 0 12 .5Z" />
    </svg>
  );
}

function GoogleGlyph() {
  return (
    <svg viewBox="0 0 24 24" aria-hidden="true">
      <path
        fill="#4285F4"
        d="M23.5 12.27c0-.85-.08-1.66-.22-2.45H12v4.63h6.46a5.52 5.52 0 0 1-2.4 3.62v3h3.88c2.27-2.09 3.56-5.17 3.56-8.8Z"
      />
      <path
        fill="#34A853"
        d="M12 24c3.24 0 5.96-1.07 7.94-2.9l-3.88-3.01c-1.07.72-2.45 1.15-4.06 1.15-3.12 0-5.77-2.11-6.71-4.95H1.28v3.1A12 12 0 0 0 12 24Z"
      />
      <path
        fill="#FBBC05"
        d="M5.29 14.29a7.2 7.2 0 0 1 0-4.58v-3.1H1.28a12 12 0 0 0 0 10.78l4.01-3.1Z"
      />
      <path
        fill="#EA4335"
        d="M12 4.77c1.76 0 3.34.6 4.59 1.8l3.44-3.44A11.5 11.5 0 0 0 12 0 12 12 0 0 0 1.28 6.61l4.01 3.1C6.23 6.88 8.88 4.77 12 4.77Z"
      />
    </svg>
  );
}

export function LoginSection() {
  const { t } = useTranslation();
  const session = useService(CloudSessionToken);
  const status = useSignInState();
  const navigate = useNavigate();
  const [waiting, setWaiting] = useState(false);

  useEffect(() => {
    if (status === 'authenticated') void navigate({ to: '/dashboard/' });
  }, [status, navigate]);
  // A failed attempt is over: its toast says why, and the buttons start a new one.
  useEffect(() => onSignInFailed(() => setWaiting(false)), []);

  const start = (provider: IdentityProvider) => {
    markSignInPending();
    setWaiting(true);
    session.openBrowser(signInUrl(provider)).catch((error: unknown) => {
      setWaiting(false);
      reportShellError(error);
    });
  };

  return (
    <main className="flex h-full flex-col items-center justify-center gap-8 p-8">
      <Logo className="h-12 w-12" />
      <div className="space-y-2 text-center">
        <h1 className="text-2xl font-semibold tracking-tight">{t('cloudAuth.login.title')}</h1>
        <p className="text-sm text-muted-foreground">{t('cloudAuth.login.subtitle')}</p>
      </div>
      <div className="flex w-full max-w-xs flex-col gap-3">
        <Button variant="outline" size="lg" onClick={() => start('github')}>
          <GitHubGlyph />
          {t('cloudAuth.login.github')}
        </Button>
        <Button variant="outline" size="lg" onClick={() => start('google')}>
          <GoogleGlyph />
          {t('cloudAuth.login.google')}
        </Button>
      </div>
      <p aria-live="polite" className="min-h-5 text-sm text-muted-foreground">
        {waiting ? t('cloudAuth.login.waiting') : ''}
      </p>
    </main>
  );
}
