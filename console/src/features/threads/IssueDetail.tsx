import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { getRouteApi, Link, useNavigate } from '@tanstack/react-router';
import { Archive, ChevronLeft } from 'lucide-react';
import { useMemo, type CSSProperties } from 'react';
import { useTranslation } from 'react-i18next';

import { commands, ISSUE, keyOf, queries, THREAD_ISSUES } from '@/api/endpoints';
import type { TerminalFrame } from '@/api/types';
import { cn } from '@/lib/cn';
import { FirstLoad } from '@/ui/FirstLoad';
import { Button } from '@/ui/button';
import { enumLabel } from '@/ui/enum-label';
import { Badge, SectionHeading, Spinner } from '@/ui/primitives';
import { VirtualList } from '@/ui/VirtualList';

import { parseAnsi, type AnsiStyle } from './ansi';
import { MessageField } from './Composer';
import { useTerminalStream } from './terminal-stream';
import { TranscriptBubble } from './TranscriptBubble';

const route = getRouteApi('/app/threads/$threadId/issues/$issueId');

type TerminalLine = { key: string } & (
  { kind: 'log'; line: string } | { kind: 'frame'; frame: TerminalFrame }
);

function ansiCss(style: AnsiStyle): CSSProperties {
  const color = style.inverse ? (style.background ?? 'hsl(var(--terminal))') : style.color;
  const background = style.inverse
    ? (style.color ?? 'hsl(var(--terminal-foreground))')
    : style.background;
  return {
    color,
    backgroundColor: background,
    fontWeight: style.bold ? 600 : undefined,
    opacity: style.dim ? 0.7 : undefined,
    fontStyle: style.italic ? 'italic' : undefined,
    textDecoration: style.underline ? 'underline' : undefined,
  };
}

/** Output as the terminal showed it: in its colours, without the codes that set them. */
function TerminalText({ text }: { text: string }) {
  return (
    <>
      {parseAnsi(text).map((run, index) =>
        Object.keys(run.style).length === 0 ? (
          <span key={index}>{run.text}</span>
        ) : (
          <span key={index} style={ansiCss(run.style)}>
            {run.text}
          </span>
        ),
      )}
    </>
  );
}

function Line({ line }: { line: TerminalLine }) {
  if (line.kind === 'log') {
    return (
      <div className="whitespace-pre">
        › <TerminalText text={line.line} />
      </div>
    );
  }
  const { frame } = line;
  if (frame.name === 'browser.terminal_action_detected') {
    return (
      <div className="whitespace-pre">
        ⏺ <span className="text-green-400">{frame.tool}</span>{' '}
        <span className="text-zinc-400">
          <TerminalText text={frame.input} />
        </span>
      </div>
    );
  }
  return (
    <div className={cn('whitespace-pre', frame.stream === 'stderr' && 'text-red-400')}>
      › <TerminalText text={frame.line} />
    </div>
  );
}

function TerminalPanel({ issueId, log }: { issueId: string; log: { line: string }[] }) {
  const { t } = useTranslation();
  const { frames, live } = useTerminalStream(issueId);
  const lines = useMemo<TerminalLine[]>(
    () => [
      ...log.map((entry, index) => ({
        key: `log:${index}`,
        kind: 'log' as const,
        line: entry.line,
      })),
      ...frames.map((frame, index) => ({
        key: `frame:${frame.at}:${index}`,
        kind: 'frame' as const,
        frame,
      })),
    ],
    [log, frames],
  );

  return (
    <section className="overflow-hidden rounded-xl border bg-terminal text-terminal-foreground">
      <div className="flex items-center justify-between border-b border-white/10 px-4 py-2 text-xs">
        <span className="font-medium">{t('session.terminalSession')}</span>
        {live ? (
          <span className="flex items-center gap-1.5 text-green-400" data-testid="terminal-live">
            <span className="h-2 w-2 rounded-full bg-success" />
            {t('session.terminalLive')}
          </span>
        ) : null}
      </div>
      {lines.length === 0 ? (
        <p className="flex h-96 items-center justify-center font-mono text-sm text-zinc-400">
          {t('session.waitingTerminal')}
        </p>
      ) : (
        <VirtualList
          items={lines}
          itemKey={(line) => line.key}
          estimateSize={22}
          label={t('session.terminalSession')}
          className="h-96 px-4 py-2 font-mono text-xs leading-[22px]"
          renderItem={(line) => <Line line={line} />}
        />
      )}
    </section>
  );
}

export function IssueDetail() {
  const { t } = useTranslation();
  const { threadId, issueId } = route.useParams();
  const client = useQueryClient();
  const navigate = useNavigate();
  const detail = useQuery(queries.issue(issueId));

  const archive = useMutation({
    mutationFn: () => commands.archiveIssue(issueId),
    onSuccess: () => {
      void client.invalidateQueries({ queryKey: keyOf(ISSUE, { issueId }) });
      void client.invalidateQueries({ queryKey: keyOf(THREAD_ISSUES, { threadId }) });
      void navigate({ to: '/threads/$threadId/issues/', params: { threadId } });
    },
  });
  const steer = useMutation({
    mutationFn: (text: string) => commands.steerIssue(issueId, text),
    onSuccess: () => void client.invalidateQueries({ queryKey: keyOf(ISSUE, { issueId }) }),
  });

  const data = detail.data;
  return (
    <div className="min-h-0 flex-1 overflow-y-auto px-8 py-6">
      <Button asChild variant="link" size="none" className="mb-4">
        <Link to="/threads/$threadId/issues/" params={{ threadId }}>
          <ChevronLeft />
          {t('session.allIssues')}
        </Link>
      </Button>
      {!data ? (
        <FirstLoad query={detail} rows={4} />
      ) : (
        <div className="space-y-6">
          <div className="flex items-start gap-4">
            <div className="min-w-0 flex-1">
              <div className="flex items-center gap-2">
                <h2
                  dir="auto"
                  className="truncate text-xl font-semibold tracking-tight"
                  title={data.issue.title}
                >
                  {data.issue.title}
                </h2>
                <Badge>{enumLabel('IssueStatus', data.issue.status)}</Badge>
              </div>
              <p className="mt-1 truncate font-mono text-xs text-muted-foreground">
                {data.issue.key}
                {data.issue.meta ? ` · ${data.issue.meta}` : ''}
              </p>
            </div>
            <Button variant="outline" disabled={archive.isPending} onClick={() => archive.mutate()}>
              {archive.isPending ? <Spinner /> : <Archive />}
              {t('session.archive')}
            </Button>
          </div>
          <TerminalPanel key={issueId} issueId={issueId} log={data.terminalLog} />
          <section>
            <SectionHeading>{t('session.messagesRoutedHere')}</SectionHeading>
            <div>
              {data.routedMessages.map((message) => (
                <TranscriptBubble key={message.entryId} entry={message} threadId={threadId} />
              ))}
            </div>
          </section>
          <MessageField
            placeholder={t('session.steerPlaceholder')}
            hint={t('session.steerHint')}
            buttonLabel={t('session.steer')}
            send={(text) => steer.mutateAsync(text)}
          />
        </div>
      )}
    </div>
  );
}
