import { useQuery } from '@tanstack/react-query';
import { Link } from '@tanstack/react-router';
import { AlertCircle, Check, PlayCircle } from 'lucide-react';
import { useTranslation } from 'react-i18next';

import { queries } from '@/api/endpoints';
import type { HomeDashboard as Dashboard } from '@/api/types';
import { cn } from '@/lib/cn';
import { FirstLoad, type FirstLoadQuery } from '@/ui/FirstLoad';
import { Button } from '@/ui/button';
import { enumLabel } from '@/ui/enum-label';
import { formatNumber } from '@/i18n';
import { ChannelGlyph, shownName, StatusPill, ThreadAvatar } from '@/ui/identity';
import { Page } from '@/ui/page';
import { Card, CardTitle, SectionHeading, Skeleton } from '@/ui/primitives';

import { formatMedianResponse, greetingKey } from './median';

function ChecklistStep({
  number,
  title,
  description,
  done,
  to,
}: {
  number: number;
  title: string;
  description: string;
  done: boolean;
  to: '/channels/' | '/workspaces/' | '/attach/';
}) {
  const { t } = useTranslation();
  return (
    <li>
      <Card className="flex items-center gap-4">
        <span
          className={cn(
            'flex h-10 w-10 shrink-0 items-center justify-center rounded-full text-sm font-semibold tabular-nums [&_svg]:h-5 [&_svg]:w-5',
            done ? 'bg-success text-success-foreground' : 'bg-muted text-foreground',
          )}
          aria-hidden="true"
        >
          {done ? <Check /> : number}
        </span>
        <div className="min-w-0 flex-1">
          <p className="text-sm font-semibold">
            <span className="sr-only">{number}. </span>
            {title}
          </p>
          <p className="text-sm text-muted-foreground">{description}</p>
        </div>
        {/* A done step stays a way back to its page. */}
        <Button asChild size="sm" variant={done ? 'outline' : 'default'}>
          <Link to={to}>{t(done ? 'home.setupDone' : 'home.setupCta')}</Link>
        </Button>
      </Card>
    </li>
  );
}

function SetupChecklist({
  channelDone,
  workspaceDone,
  threadDone,
}: {
  channelDone: boolean;
  workspaceDone: boolean;
  threadDone: boolean;
}) {
  const { t } = useTranslation();
  return (
    <Page>
      <div className="mx-auto max-w-xl space-y-6 pt-6">
        <div className="space-y-2 text-center">
          <p className="text-sm text-muted-foreground">{t(greetingKey(new Date().getHours()))}</p>
          <h1 className="text-3xl font-semibold tracking-tight">{t('home.welcome')}</h1>
          <p className="text-muted-foreground">{t('home.welcomeSubtitle')}</p>
        </div>
        <ol className="space-y-3">
          <ChecklistStep
            number={1}
            title={t('home.setupChannelTitle')}
            description={t('home.setupChannelDesc')}
            done={channelDone}
            to="/channels/"
          />
          <ChecklistStep
            number={2}
            title={t('home.setupWorkspaceTitle')}
            description={t('home.setupWorkspaceDesc')}
            done={workspaceDone}
            to="/workspaces/"
          />
          <ChecklistStep
            number={3}
            title={t('home.setupThreadTitle')}
            description={t('home.setupThreadDesc')}
            done={threadDone}
            to="/attach/"
          />
        </ol>
        <div className="text-center">
          <Button asChild variant="ghost">
            <Link to="/onboarding/">
              <PlayCircle />
              {t('home.replayIntro')}
            </Link>
          </Button>
        </div>
      </div>
    </Page>
  );
}

/**
 * "<name> needs you": the name, which someone else chose, keeps its own direction and is cut with
 * "…" to the width of the card; the words around it always show, on a line of their own when the
 * name takes the whole width.
 */
function NeedsYouLine({ name }: { name: string }) {
  const { t } = useTranslation();
  const marker = '\u0000';
  const [before = '', after = ''] = t('dashboard.needsYouName', { name: marker })
    .split(marker)
    .map((part) => part.trim());
  // The gap stands for the spaces around the name, and goes where a part starts a new line.
  return (
    <p className="flex min-w-0 flex-wrap gap-x-[0.3em] font-semibold" title={name}>
      {before ? <span className="shrink-0">{before}</span> : null}
      <span dir="auto" className="min-w-0 max-w-full truncate">
        {name}
      </span>
      {after ? <span className="shrink-0">{after}</span> : null}
    </p>
  );
}

function HomeDashboard({ home }: { home: Dashboard }) {
  const { t, i18n } = useTranslation();
  const { needsYou } = home;
  return (
    <Page>
      <div className="mb-8 pr-40">
        <p className="text-sm text-muted-foreground">{t(greetingKey(new Date().getHours()))}</p>
        <h1 className="text-2xl font-semibold tracking-tight">
          {home.agentsRunningNow === 0
            ? t('dashboard.agentsWorkingNone')
            : t('dashboard.agentsWorking', { count: home.agentsRunningNow })}
        </h1>
      </div>
      <div className="grid gap-6 md:grid-cols-[minmax(0,1fr)_16rem]">
        <div className="min-w-0 space-y-8">
          {needsYou ? (
            <Card className="flex items-center gap-4 border-warning/40 bg-warning/10">
              <span className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full bg-warning text-warning-foreground">
                <AlertCircle className="h-5 w-5" />
              </span>
              <div className="min-w-0 flex-1">
                <NeedsYouLine name={shownName(needsYou.threadDisplayName)} />
                <p className="truncate text-sm text-muted-foreground">
                  {needsYou.stopKinds.length > 0
                    ? needsYou.stopKinds.map((kind) => enumLabel('StopKind', kind)).join(' · ')
                    : t('session.agentStopped')}
                </p>
              </div>
              <Button asChild variant="warning">
                <Link to="/threads/$threadId/" params={{ threadId: needsYou.threadId }}>
                  {t('dashboard.openSession')}
                </Link>
              </Button>
            </Card>
          ) : null}
          <section>
            <SectionHeading>{t('dashboard.activeSessions')}</SectionHeading>
            {home.activeSessions.length === 0 ? (
              <p className="text-sm text-muted-foreground">{t('dashboard.noActiveSessions')}</p>
            ) : (
              <Card padded={false} className="divide-y">
                {home.activeSessions.map((thread) => (
                  <Link
                    key={thread.threadId}
                    to="/threads/$threadId/"
                    params={{ threadId: thread.threadId }}
                    className="flex items-center gap-3 px-5 py-3 hover:bg-muted/60"
                  >
                    <ThreadAvatar name={thread.displayName} channelKind={thread.channelKind} />
                    <span className="min-w-0 flex-1">
                      <span dir="auto" className="block truncate text-sm font-medium">
                        {shownName(thread.displayName)}
                      </span>
                      <span dir="auto" className="block truncate text-xs text-muted-foreground">
                        {thread.lastActivity}
                      </span>
                    </span>
                    <StatusPill status={thread.status} />
                  </Link>
                ))}
              </Card>
            )}
          </section>
          {home.latestActivity.length > 0 ? (
            <section>
              <SectionHeading>{t('dashboard.latestActivity')}</SectionHeading>
              <ul className="space-y-1">
                {home.latestActivity.map((item, index) => (
                  <li key={`${item.threadId}:${item.at}:${index}`}>
                    <Link
                      to="/threads/$threadId/"
                      params={{ threadId: item.threadId }}
                      className="flex items-center gap-3 rounded-lg px-2 py-2 text-sm hover:bg-muted/60"
                    >
                      <span className="h-1.5 w-1.5 shrink-0 rounded-full bg-info" />
                      <span className="shrink-0 font-medium">
                        {enumLabel('TranscriptKind', item.kind)}
                      </span>
                      <span dir="auto" className="min-w-0 flex-1 truncate text-muted-foreground">
                        {item.subtitle}
                      </span>
                    </Link>
                  </li>
                ))}
              </ul>
            </section>
          ) : null}
        </div>
        <div className="space-y-6">
          <Card>
            <CardTitle className="mb-3">{t('dashboard.today')}</CardTitle>
            <dl className="space-y-3 text-sm">
              {(
                [
                  ['dashboard.issuesOpened', formatNumber(Math.trunc(home.today.issuesOpened))],
                  ['dashboard.issuesClosed', formatNumber(Math.trunc(home.today.issuesClosed))],
                  [
                    'dashboard.medianResponse',
                    formatMedianResponse(home.today.medianResponseSeconds, i18n.language),
                  ],
                ] as const
              ).map(([label, value]) => (
                <div key={label} className="flex items-baseline justify-between gap-2">
                  <dt className="text-muted-foreground">{t(label)}</dt>
                  <dd className="text-lg font-semibold tabular-nums">{value}</dd>
                </div>
              ))}
            </dl>
          </Card>
          {home.channels.length > 0 ? (
            <Card>
              <CardTitle className="mb-3">{t('dashboard.channels')}</CardTitle>
              <ul className="space-y-3">
                {home.channels.map((channel) => (
                  <li key={channel.kind} className="flex items-center gap-3 text-sm">
                    <ChannelGlyph kind={channel.kind} />
                    <span className="flex-1 font-medium">
                      {enumLabel('ChannelKind', channel.kind)}
                    </span>
                    <span className="flex items-center gap-1.5 text-xs text-muted-foreground">
                      <span
                        className={cn(
                          'h-2 w-2 rounded-full',
                          channel.status === 'CONNECTED' ? 'bg-success' : 'bg-muted-foreground/50',
                        )}
                      />
                      {enumLabel('ChannelStatus', channel.status)}
                    </span>
                  </li>
                ))}
              </ul>
            </Card>
          ) : null}
        </div>
      </div>
    </Page>
  );
}

/** The page until `query` first answers: placeholders, or why it failed. */
function Pending({ query, rows }: { query: FirstLoadQuery; rows: number }) {
  return (
    <Page>
      {query.isError ? null : <Skeleton className="mb-8 h-12 w-2/3" />}
      <FirstLoad query={query} rows={rows} />
    </Page>
  );
}

function DashboardLoader() {
  const home = useQuery(queries.home());
  if (!home.data) return <Pending query={home} rows={4} />;
  return <HomeDashboard home={home.data} />;
}

export function HomePage() {
  const checklist = useQuery(queries.setupChecklist());
  if (!checklist.data) return <Pending query={checklist} rows={3} />;
  if (checklist.data.threadDone) return <DashboardLoader />;
  return (
    <SetupChecklist
      channelDone={checklist.data.channelDone}
      workspaceDone={checklist.data.workspaceDone}
      threadDone={checklist.data.threadDone}
    />
  );
}
