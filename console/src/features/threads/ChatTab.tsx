import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { getRouteApi } from '@tanstack/react-router';
import { AlertCircle, MessageSquareDashed } from 'lucide-react';
import { useMemo } from 'react';
import { useTranslation } from 'react-i18next';

import { CHAT, commands, HOME, keyOf, NEEDS_YOU, queries } from '@/api/endpoints';
import type { Stop, StopResolution } from '@/api/types';
import { formatNumber } from '@/i18n';
import { FirstLoad, LoadFailedLine } from '@/ui/FirstLoad';
import { Button } from '@/ui/button';
import { enumLabel } from '@/ui/enum-label';
import { Badge, Card, EmptyState } from '@/ui/primitives';
import { VirtualList } from '@/ui/VirtualList';

import { ArtifactPreview } from './ArtifactPreview';
import { Composer } from './Composer';
import { mergeTimeline, type TimelineItem } from './timeline';
import { IssueChip, TranscriptBubble } from './TranscriptBubble';

const route = getRouteApi('/app/threads/$threadId/');

const PRIMARY_RESOLUTIONS: ReadonlySet<StopResolution> = new Set([
  'RETRY',
  'REVIEW_AND_SEND',
  'APPROVE',
]);

function StopRow({ stop, threadId }: { stop: Stop; threadId: string }) {
  const client = useQueryClient();
  const resolve = useMutation({
    mutationFn: (resolution: StopResolution) => commands.resolveStop(stop.stopId, resolution),
    onSuccess: () => {
      void client.invalidateQueries({ queryKey: keyOf(NEEDS_YOU, { threadId }) });
      void client.invalidateQueries({ queryKey: keyOf(CHAT, { threadId }) });
      void client.invalidateQueries({ queryKey: keyOf(HOME) });
    },
  });
  return (
    <li className="flex flex-wrap items-center gap-3 border-t border-warning/30 pt-3">
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <Badge variant="warning">{enumLabel('StopKind', stop.kind)}</Badge>
          <p dir="auto" className="truncate text-sm font-medium" title={stop.title}>
            {stop.title}
          </p>
        </div>
        <p dir="auto" className="mt-1 truncate text-sm text-muted-foreground" title={stop.detail}>
          {stop.detail}
        </p>
        <p className="text-xs text-muted-foreground">{stop.raisedAt}</p>
      </div>
      {stop.availableResolutions.length > 0 ? (
        <div className="flex gap-2">
          {stop.availableResolutions.map((resolution) => (
            <Button
              key={resolution}
              size="sm"
              variant={PRIMARY_RESOLUTIONS.has(resolution) ? 'default' : 'outline'}
              disabled={resolve.isPending}
              onClick={() => resolve.mutate(resolution)}
            >
              {enumLabel('StopResolution', resolution)}
            </Button>
          ))}
        </div>
      ) : null}
    </li>
  );
}

export function NeedsYouPanel({ threadId }: { threadId: string }) {
  const { t } = useTranslation();
  const needsYou = useQuery(queries.needsYou(threadId));
  if (!needsYou.data && needsYou.isError) {
    return (
      <LoadFailedLine
        query={needsYou}
        title={t('session.needsYouLoadError')}
        className="mx-8 mt-4 shrink-0 rounded-xl border border-dashed px-4 py-2"
      />
    );
  }
  const stops = needsYou.data?.stops ?? [];
  if (stops.length === 0) return null;
  return (
    <Card
      padded={false}
      className="mx-8 mt-4 shrink-0 border-warning/40 bg-warning/10 p-4"
      role="region"
      aria-label={t('session.needsYou')}
    >
      <div className="mb-3 flex items-center gap-2">
        <AlertCircle className="h-4 w-4 text-warning" />
        <p className="text-sm font-semibold">
          {t('session.needsYou')} · {formatNumber(stops.length)}
        </p>
        <p className="text-sm text-muted-foreground">{t('session.agentStopped')}</p>
      </div>
      <ul className="space-y-3">
        {stops.map((stop) => (
          <StopRow key={stop.stopId} stop={stop} threadId={threadId} />
        ))}
      </ul>
    </Card>
  );
}

function TimelineRow({ item, threadId }: { item: TimelineItem; threadId: string }) {
  if (item.type === 'entry') return <TranscriptBubble entry={item.entry} threadId={threadId} />;
  const { artifact } = item;
  return (
    <div className="flex flex-col items-end py-1.5">
      <div className="mb-1 flex items-center gap-2 px-1 text-xs text-muted-foreground">
        {artifact.issueId ? <IssueChip issueId={artifact.issueId} threadId={threadId} /> : null}
        <span className="font-medium">{enumLabel('ArtifactKind', artifact.kind)}</span>
      </div>
      <div className="w-full max-w-sm">
        <ArtifactPreview artifact={artifact} threadId={threadId} />
      </div>
      <span className="mt-1 px-1 text-[11px] text-muted-foreground">{artifact.recordedAt}</span>
    </div>
  );
}

export function ChatTab() {
  const { t } = useTranslation();
  const { threadId } = route.useParams();
  const client = useQueryClient();
  const chat = useQuery(queries.chat(threadId));
  const artifacts = useQuery(queries.artifacts(threadId));

  const items = useMemo(
    () => mergeTimeline(chat.data?.transcript ?? [], artifacts.data?.artifacts ?? []),
    [chat.data, artifacts.data],
  );

  const send = useMutation({
    mutationFn: (text: string) =>
      chat.data?.composerMode === 'DIRECT'
        ? commands.direct(threadId, text)
        : commands.steer(threadId, text),
    onSuccess: () => void client.invalidateQueries({ queryKey: keyOf(CHAT, { threadId }) }),
  });

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <NeedsYouPanel threadId={threadId} />
      {chat.data && !artifacts.data && artifacts.isError ? (
        <LoadFailedLine
          query={artifacts}
          title={t('session.artifactsLoadError')}
          className="mx-8 mt-4 shrink-0 rounded-xl border border-dashed px-4 py-2"
        />
      ) : null}
      {!chat.data ? (
        <FirstLoad query={chat} rows={4} className="px-8 pt-6" />
      ) : items.length === 0 && !artifacts.isError ? (
        <div className="flex flex-1 items-center justify-center p-8">
          <EmptyState
            icon={<MessageSquareDashed />}
            title={t('session.chatEmptyTitle')}
            description={t('session.chatEmptyDescription')}
          />
        </div>
      ) : (
        <VirtualList
          items={items}
          itemKey={(item) => item.key}
          estimateSize={88}
          label={t('session.tabChat')}
          className="min-h-0 flex-1 px-8 py-4"
          renderItem={(item) => <TimelineRow item={item} threadId={threadId} />}
        />
      )}
      {chat.data ? (
        <div className="shrink-0 border-t bg-background px-8 py-3">
          <Composer mode={chat.data.composerMode} send={(text) => send.mutateAsync(text)} />
        </div>
      ) : null}
    </div>
  );
}
