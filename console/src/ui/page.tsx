import { useRouter } from '@tanstack/react-router';
import { AlertTriangle, ArrowLeft } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { Button } from './button';

export function PageHeader({
  title,
  subtitle,
  action,
  back = true,
}: {
  title: ReactNode;
  subtitle?: ReactNode;
  action?: ReactNode;
  back?: boolean;
}) {
  const { t } = useTranslation();
  const router = useRouter();
  return (
    <header className="mb-6 flex items-start gap-3">
      {back ? (
        <Button
          variant="outline"
          size="icon-sm"
          className="mt-1"
          aria-label={t('console.back')}
          onClick={() => router.history.back()}
        >
          <ArrowLeft />
        </Button>
      ) : null}
      <div className="min-w-0 flex-1">
        <h1 className="truncate text-2xl font-semibold tracking-tight">{title}</h1>
        {subtitle ? <div className="mt-1 text-sm text-muted-foreground">{subtitle}</div> : null}
      </div>
      {action ? <div className="shrink-0">{action}</div> : null}
    </header>
  );
}

/** A page's frame: a readable width, centred, with room around it. */
export function Page({ children }: { children: ReactNode }) {
  return <div className="mx-auto w-full max-w-4xl px-8 pb-12 pt-14">{children}</div>;
}

export function RouteError({ title, description }: { title?: string; description?: string }) {
  const { t } = useTranslation();
  const router = useRouter();
  return (
    <div
      role="alert"
      className="flex h-full flex-col items-center justify-center gap-3 p-8 text-center"
    >
      <div className="flex h-12 w-12 items-center justify-center rounded-full bg-destructive/10 text-destructive">
        <AlertTriangle className="h-6 w-6" />
      </div>
      <h1 className="text-lg font-semibold">{title ?? t('common.errorTitle')}</h1>
      <p className="max-w-sm text-sm text-muted-foreground">
        {description ?? t('errors.UNKNOWN_ERROR')}
      </p>
      <Button variant="outline" onClick={() => router.history.back()}>
        {t('common.back')}
      </Button>
    </div>
  );
}
