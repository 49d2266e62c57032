import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { getRouteApi, Link, Outlet, useLocation } from '@tanstack/react-router';
import { Pause, Play, Settings2 } from 'lucide-react';
import { useTranslation } from 'react-i18next';

import { CHAT, commands, HOME, keyOf, queries } from '@/api/endpoints';
import { useServerEventListener } from '@/api/server-events';
import { dialogs } from '@/app/dialog-store';
import { ThreadSettingsDialog } from '@/features/thread-settings/ThreadSettingsDialog';
import { cn } from '@/lib/cn';
import { Button } from '@/ui/button';
import { providerName, shownName, StatusPill, ThreadAvatar } from '@/ui/identity';
import { Skeleton, Spinner } from '@/ui/primitives';

import { staleKeys, THREAD_EVENTS } from './thread-events';

const route = getRouteApi('/app/threads/$threadId');

type Tab = 'chat' | 'issues' | 'artifacts';

export function currentTab(pathname: string): Tab {
  const path = pathname.replace(/\/$/, '');
  if (path.endsWith('/artifacts')) return 'artifacts';
  if (path.includes('/issues')) return 'issues';
  return 'chat';
}

function SessionHeader({ threadId }: { threadId: string }) {
  const { t } = useTranslation();
  const client = useQueryClient();
  const chat = useQuery(queries.chat(threadId));
  const { pathname } = useLocation();
  const tab = currentTab(pathname);

  const refresh = () => {
    void client.invalidateQueries({ queryKey: keyOf(CHAT, { threadId }) });
    void client.invalidateQueries({ queryKey: keyOf(HOME) });
  };
  const pause = useMutation({ mutationFn: () => commands.pause(threadId), onSuccess: refresh });
  const resume = useMutation({ mutationFn: () => commands.resume(threadId), onSuccess: refresh });
  const data = chat.data;

  const tabs = [
    ['chat', '/threads/$threadId/', 'session.tabChat'],
    ['issues', '/threads/$threadId/issues/', 'session.tabIssues'],
    ['artifacts', '/threads/$threadId/artifacts/', 'session.tabArtifacts'],
  ] as const;

  const autonomy = !data
    ? ''
    : data.paused
      ? t('session.autonomyPaused')
      : data.mentionGate.enabled
        ? t('session.autonomyMentionGated', { tag: data.mentionGate.tag })
        : t('session.autonomyFull');

  return (
    <header className="relative z-10 shrink-0 border-b bg-background px-8 pt-6">
      {!data ? (
        <div className="flex items-center gap-4 pb-4">
          <Skeleton className="h-14 w-14" style={{ borderRadius: '9999px' }} />
          <div className="flex-1 space-y-2">
            <Skeleton className="h-6 w-48" />
            <Skeleton className="h-4 w-72" />
          </div>
        </div>
      ) : (
        <div className="flex items-center gap-4 pb-4 pr-40">
          <ThreadAvatar
            name={data.thread.displayName}
            channelKind={data.thread.channelKind}
            size="lg"
          />
          <div className="min-w-0 flex-1">
            <div className="flex items-center gap-2">
              <h1
                dir="auto"
                className="truncate text-xl font-semibold tracking-tight"
                title={data.thread.displayName}
              >
                {shownName(data.thread.displayName)}
              </h1>
              <StatusPill status={data.thread.status} />
            </div>
            <p className="truncate font-mono text-xs text-muted-foreground">
              {data.thread.workspacePath}
              {data.thread.providers.length > 0
                ? ` · ${data.thread.providers.map(providerName).join(', ')}`
                : ''}
            </p>
          </div>
        </div>
      )}
      <div className="flex items-end justify-between gap-4">
        <nav aria-label={t('session.threadTabs')} className="flex gap-1">
          {tabs.map(([name, to, label]) => (
            <Link
              key={name}
              to={to}
              params={{ threadId }}
              aria-current={tab === name ? 'page' : undefined}
              className={cn(
                '-mb-px border-b-2 px-3 pb-2.5 pt-1 text-sm font-medium',
                tab === name
                  ? 'border-primary text-foreground'
                  : 'border-transparent text-muted-foreground hover:text-foreground',
              )}
            >
              {t(label)}
            </Link>
          ))}
        </nav>
        <div className="flex min-w-0 items-end gap-4">
          <p className="truncate pb-2.5 text-xs text-muted-foreground">{autonomy}</p>
          {data ? (
            <div className="flex shrink-0 gap-2 pb-2">
              {data.paused ? (
                <Button
                  variant="outline"
                  size="icon-sm"
                  aria-label={t('session.resume')}
                  title={t('session.resume')}
                  disabled={resume.isPending}
                  onClick={() => resume.mutate()}
                >
                  {resume.isPending ? <Spinner /> : <Play />}
                </Button>
              ) : (
                <Button
                  variant="outline"
                  size="icon-sm"
                  aria-label={t('session.pause')}
                  title={t('session.pause')}
                  disabled={pause.isPending}
                  onClick={() => pause.mutate()}
                >
                  {pause.isPending ? <Spinner /> : <Pause />}
                </Button>
              )}
              <Button
                variant="outline"
                size="icon-sm"
                aria-label={t('session.threadSettings')}
                title={t('session.threadSettings')}
                onClick={() => dialogs.main.show(<ThreadSettingsDialog threadId={threadId} />)}
              >
                <Settings2 />
              </Button>
            </div>
          ) : null}
        </div>
      </div>
    </header>
  );
}

export function ThreadLayout() {
  const { threadId } = route.useParams();
  const client = useQueryClient();
  useServerEventListener(THREAD_EVENTS, (event) => {
    for (const queryKey of staleKeys(event, threadId)) void client.invalidateQueries({ queryKey });
  });
  return (
    <div className="flex h-full flex-col">
      <SessionHeader threadId={threadId} />
      <div className="flex min-h-0 flex-1 flex-col">
        <Outlet />
      </div>
    </div>
  );
}
