import { Link } from '@tanstack/react-router';
import { Asterisk, ChevronRight } from 'lucide-react';

import type { IssueItem } from '@/api/types';
import { cn } from '@/lib/cn';
import { shownName, StatusDot, ThreadAvatar } from '@/ui/identity';

export function IssueRow({ issue, threadId }: { issue: IssueItem; threadId: string }) {
  const completed = issue.status === 'COMPLETED';
  return (
    <Link
      to="/threads/$threadId/issues/$issueId/"
      params={{ threadId, issueId: issue.issueId }}
      className="flex items-center gap-3 px-5 py-3 hover:bg-muted/60"
    >
      <span className="flex w-4 shrink-0 justify-center" aria-hidden="true">
        {issue.status === 'NEEDS_INPUT' ? (
          <Asterisk className="h-4 w-4 text-warning" />
        ) : (
          <StatusDot issueStatus={issue.status} />
        )}
      </span>
      {issue.threadDisplayName !== undefined ? (
        <span className="hidden max-w-40 shrink-0 items-center gap-1.5 rounded-full bg-muted py-0.5 pl-0.5 pr-2 text-xs md:inline-flex">
          <ThreadAvatar name={issue.threadDisplayName} size="xs" />
          <span dir="auto" className="truncate">
            {shownName(issue.threadDisplayName)}
          </span>
        </span>
      ) : null}
      <span className="min-w-0 flex-1">
        <span
          dir="auto"
          className={cn('block truncate text-sm font-medium', completed && 'text-muted-foreground')}
          title={issue.title}
        >
          {issue.title}
        </span>
        <span className="block font-mono text-xs text-muted-foreground">{issue.key}</span>
      </span>
      {issue.meta ? (
        <span
          dir="auto"
          className="hidden max-w-48 shrink-0 truncate text-xs text-muted-foreground md:inline"
          title={issue.meta}
        >
          {issue.meta}
        </span>
      ) : null}
      <ChevronRight className="h-4 w-4 shrink-0 text-muted-foreground" />
    </Link>
  );
}
