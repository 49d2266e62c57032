import { useQuery, useQueryClient, type UseQueryResult } from '@tanstack/react-query';
import { Link, Outlet } from '@tanstack/react-router';
import { FolderGit2, Home, ListChecks, MessagesSquare, Plus, Settings } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { HOME, keyOf, queries } from '@/api/endpoints';
import { useServerEventListener, useServerEvents } from '@/api/server-events';
import type { ThreadSummary } from '@/api/types';
import { CloudSessionGate } from '@/features/auth/CloudSessionGate';
import { formatNumber } from '@/i18n';
import { cn } from '@/lib/cn';
import { Button } from '@/ui/button';
import { shownName, StatusDot, ThreadAvatar } from '@/ui/identity';
import { Logo } from '@/ui/Logo';
import { LoadFailedLine } from '@/ui/FirstLoad';
import { Skeleton } from '@/ui/primitives';

import { useDialogStore } from './dialog-store';
import { ConfirmationHost, DialogHost } from './DialogHosts';
import { SupervisionBanner } from './SupervisionBanner';

const DASHBOARD_EVENTS = [
  'integration.issue.opened',
  'integration.issue.completed',
  'integration.thread.stop_raised',
  'integration.thread.stop_resolved',
];

function NavItem({
  to,
  icon,
  label,
  count,
}: {
  to: string;
  icon: ReactNode;
  label: string;
  count?: number;
}) {
  return (
    <Link
      to={to}
      className="flex h-9 items-center gap-3 rounded-full px-3 text-sm font-medium text-muted-foreground transition-colors hover:bg-muted hover:text-foreground [&_svg]:h-4 [&_svg]:w-4"
      activeProps={{ className: 'bg-muted !text-foreground', 'aria-current': 'page' }}
    >
      {icon}
      <span className="flex-1 truncate">{label}</span>
      {count !== undefined ? (
        <span className="text-xs tabular-nums text-muted-foreground">{formatNumber(count)}</span>
      ) : null}
    </Link>
  );
}

/**
 * The sidebar's threads: the last list the daemon gave, kept while a later read fails; before
 * the first one, placeholders, or that it could not be read. A list that failed is never shown
 * as an empty one.
 */
function ThreadLinks({ home }: { home: UseQueryResult<{ threads: ThreadSummary[] }> }) {
  const { t } = useTranslation();
  if (!home.data) {
    if (!home.isError) {
      return (
        <div role="status" aria-label={t('common.loading')} className="space-y-1 px-2 py-1">
          {[0, 1, 2].map((index) => (
            <Skeleton key={index} className="h-7 w-full" />
          ))}
        </div>
      );
    }
    return (
      <LoadFailedLine query={home} title={t('console.threadsLoadError')} className="px-3 py-1" />
    );
  }
  if (home.data.threads.length === 0) {
    return <p className="px-3 py-1 text-sm text-muted-foreground">{t('console.noThreadsYet')}</p>;
  }
  return (
    <ul className="flex flex-col gap-0.5">
      {home.data.threads.map((thread) => (
        <li key={thread.threadId}>
          <Link
            to="/threads/$threadId/"
            params={{ threadId: thread.threadId }}
            className="flex h-9 items-center gap-2 rounded-full px-2 text-sm hover:bg-muted"
            activeProps={{ className: 'bg-muted font-medium' }}
            activeOptions={{ exact: false }}
          >
            <ThreadAvatar name={thread.displayName} channelKind={thread.channelKind} size="xs" />
            <span dir="auto" className="min-w-0 flex-1 truncate">
              {shownName(thread.displayName)}
            </span>
            <StatusDot status={thread.status} />
          </Link>
        </li>
      ))}
    </ul>
  );
}

function Navbar() {
  const { t } = useTranslation();
  const home = useQuery(queries.home());
  const workspaces = useQuery(queries.workspaces());
  const issues = useQuery(queries.issues(false));

  const stats = issues.data?.statsLine;
  const issueCount = stats ? stats.awaitingInput + stats.working + stats.completed : undefined;
  const channelCount = home.data?.channels.filter(
    (channel) => channel.status === 'CONNECTED',
  ).length;

  return (
    <nav
      aria-label={t('nav.main')}
      className="flex w-60 shrink-0 flex-col gap-6 overflow-y-auto border-r bg-muted/40 px-3 py-4"
    >
      <Link to="/dashboard/" className="flex items-center gap-2 px-2" aria-label="ostrel">
        <Logo className="h-7 w-7" />
        <span className="text-sm font-semibold tracking-tight">ostrel</span>
      </Link>
      <div className="flex flex-col gap-0.5">
        <NavItem to="/dashboard/" icon={<Home />} label={t('nav.home')} />
        <NavItem
          to="/workspaces/"
          icon={<FolderGit2 />}
          label={t('nav.workspaces')}
          count={workspaces.data?.workspaces.length}
        />
        <NavItem to="/issues/" icon={<ListChecks />} label={t('nav.issues')} count={issueCount} />
        <NavItem
          to="/channels/"
          icon={<MessagesSquare />}
          label={t('nav.channels')}
          count={channelCount}
        />
        <NavItem to="/settings/" icon={<Settings />} label={t('nav.settings')} />
      </div>
      <div className="flex min-h-0 flex-col gap-1">
        <div className="flex items-center justify-between px-3">
          <h2 className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">
            {t('console.threads')}
          </h2>
          <Button asChild variant="outline" size="icon-xs">
            <Link
              to="/attach/"
              aria-label={t('console.attachThread')}
              title={t('console.attachThread')}
            >
              <Plus />
            </Link>
          </Button>
        </div>
        <ThreadLinks home={home} />
      </div>
    </nav>
  );
}

function AgentsRunningPill() {
  const { t } = useTranslation();
  const client = useQueryClient();
  const home = useQuery(queries.home());
  useServerEventListener(DASHBOARD_EVENTS, () => {
    void client.invalidateQueries({ queryKey: keyOf(HOME) });
  });
  // Shown only once the count is known: a dashboard that could not be read says nothing of how
  // many agents run.
  if (!home.data) return null;
  const count = home.data.agentsRunningNow;
  return (
    <div
      role="status"
      className="pointer-events-auto inline-flex items-center gap-2 rounded-full border bg-card/90 px-3 py-1 text-xs font-medium shadow-sm backdrop-blur"
    >
      <span
        className={cn('h-2 w-2 rounded-full', count > 0 ? 'bg-success' : 'bg-muted-foreground/50')}
      />
      {t('console.agentsRunning', { count })}
    </div>
  );
}

/**
 * The banner above the screens. A dialog carries its own, where its restart can be reached past
 * the dialog's overlay: while one is open, this one is left out, so that no empty band stands
 * above the screen behind the overlay.
 */
function PageBanner() {
  const { main, overlay } = useDialogStore();
  return <SupervisionBanner className={cn('border-b', (main.open || overlay.open) && 'hidden')} />;
}

export function AppLayout() {
  useServerEvents();
  return (
    <div className="flex h-full min-h-0 flex-col">
      <PageBanner />
      <div className="flex min-h-0 flex-1">
        <Navbar />
        <main className="relative flex min-w-0 flex-1 flex-col">
          <div className="pointer-events-none absolute right-4 top-3 z-20">
            <AgentsRunningPill />
          </div>
          <div className="min-h-0 flex-1 overflow-y-auto" data-scroll-restoration-id="app-main">
            <CloudSessionGate>
              <Outlet />
            </CloudSessionGate>
          </div>
        </main>
      </div>
      <DialogHost host="main" />
      <DialogHost host="overlay" />
      <ConfirmationHost />
    </div>
  );
}
