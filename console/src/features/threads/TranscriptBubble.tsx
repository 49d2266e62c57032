import { Link } from '@tanstack/react-router';
import { useTranslation } from 'react-i18next';

import type { TranscriptEntry } from '@/api/types';
import { cn } from '@/lib/cn';
import { enumLabel } from '@/ui/enum-label';
import { providerName } from '@/ui/identity';

export function IssueChip({ issueId, threadId }: { issueId: string; threadId: string }) {
  const { t } = useTranslation();
  return (
    <Link
      to="/threads/$threadId/issues/$issueId/"
      params={{ threadId, issueId }}
      className="inline-flex items-center gap-1 rounded-full bg-info/10 px-2 py-0.5 text-[11px] font-medium text-info hover:bg-info/20"
    >
      <span className="h-1.5 w-1.5 rounded-full bg-info" />
      {t('session.transcriptIssue')}
    </Link>
  );
}

export function TranscriptBubble({
  entry,
  threadId,
}: {
  entry: Pick<TranscriptEntry, 'kind' | 'text' | 'at' | 'issueId' | 'provider'>;
  threadId: string;
}) {
  if (entry.kind === 'ACTION') {
    return (
      <p className="flex items-center gap-2 py-1.5 text-xs text-muted-foreground">
        <span className="h-1.5 w-1.5 shrink-0 rounded-full bg-muted-foreground/60" />
        <span dir="auto" className="truncate">
          {entry.text}
        </span>
      </p>
    );
  }
  if (entry.kind === 'CONTACT') {
    return (
      <div className="flex flex-col items-start py-1.5">
        <div
          dir="auto"
          className="max-w-[75%] whitespace-pre-wrap break-words rounded-2xl rounded-bl-md bg-muted px-4 py-2.5 text-sm"
        >
          {entry.text}
        </div>
        <span className="mt-1 px-1 text-[11px] text-muted-foreground">{entry.at}</span>
      </div>
    );
  }
  const label =
    entry.kind === 'SYSTEM' && entry.provider
      ? providerName(entry.provider)
      : enumLabel('TranscriptKind', entry.kind);
  return (
    <div className="flex flex-col items-end py-1.5">
      <div className="mb-1 flex items-center gap-2 px-1 text-xs text-muted-foreground">
        {entry.issueId ? <IssueChip issueId={entry.issueId} threadId={threadId} /> : null}
        <span className="font-medium">{label}</span>
      </div>
      <div
        dir="auto"
        className={cn(
          'max-w-[75%] whitespace-pre-wrap break-words rounded-2xl rounded-br-md px-4 py-2.5 text-sm',
          entry.kind === 'WHISPER'
            ? 'border border-dashed border-muted-foreground/50 italic text-muted-foreground'
            : entry.kind === 'DIRECT'
              ? 'bg-info text-info-foreground'
              : 'bg-primary text-primary-foreground',
        )}
      >
        {entry.text}
      </div>
      <span className="mt-1 px-1 text-[11px] text-muted-foreground">{entry.at}</span>
    </div>
  );
}
