import type { UseQueryResult } from '@tanstack/react-query';
import { AlertTriangle, RotateCw } from 'lucide-react';
import { useTranslation } from 'react-i18next';

import { errorMessage } from '@/api/report-error';
import { cn } from '@/lib/cn';

import { Button } from './button';
import { LoadingRows, Spinner } from './primitives';

export type FirstLoadQuery = Pick<UseQueryResult, 'isError' | 'error' | 'isFetching' | 'refetch'>;

/**
 * What stands in for a query's content until its first answer: placeholders while it loads and,
 * once it has failed, that it failed and why, with a button that asks again. It says so also for
 * the failures that raise no toast (an unreachable daemon or gateway), which would otherwise leave
 * placeholders for a load that is not running.
 */
export function FirstLoad({
  query,
  title,
  rows,
  className,
}: {
  query: FirstLoadQuery;
  /** What failed to load; by default, no more than that something did. */
  title?: string;
  rows?: number;
  className?: string;
}) {
  const { t } = useTranslation();
  if (!query.isError) return <LoadingRows rows={rows} className={className} />;
  return (
    <div role="alert" className={className}>
      <div className="flex flex-col items-center gap-2 rounded-xl border border-dashed px-6 py-8 text-center">
        <AlertTriangle aria-hidden="true" className="mb-1 h-8 w-8 text-destructive" />
        <p className="text-sm font-semibold">{title ?? t('common.loadError')}</p>
        <p className="max-w-sm text-sm text-muted-foreground">{errorMessage(query.error)}</p>
        <Button
          variant="outline"
          size="sm"
          className="mt-2"
          disabled={query.isFetching}
          onClick={() => void query.refetch()}
        >
          {query.isFetching ? <Spinner /> : <RotateCw />}
          {t('common.retry')}
        </Button>
      </div>
    </div>
  );
}

/**
 * One line that says that `title` could not be read, with a button that asks again: for a part
 * of a screen too small for `FirstLoad`, where nothing would otherwise tell a failed read from
 * an empty one.
 */
export function LoadFailedLine({
  query,
  title,
  className,
}: {
  query: FirstLoadQuery;
  title: string;
  className?: string;
}) {
  const { t } = useTranslation();
  return (
    <div
      role="alert"
      className={cn('flex items-center gap-2 text-sm text-muted-foreground', className)}
    >
      <span className="min-w-0 flex-1">{title}</span>
      <Button
        variant="ghost"
        size="icon-xs"
        aria-label={t('common.retry')}
        title={t('common.retry')}
        disabled={query.isFetching}
        onClick={() => void query.refetch()}
      >
        {query.isFetching ? <Spinner /> : <RotateCw />}
      </Button>
    </div>
  );
}
