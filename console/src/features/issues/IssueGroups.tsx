import type { ReactNode } from 'react';

import { ISSUE_STATUSES, type IssueItem, type IssueList } from '@/api/types';
import { enumLabel } from '@/ui/enum-label';
import { Card, SectionHeading } from '@/ui/primitives';

import { IssueRow } from './IssueRow';

export function hasIssues(list: IssueList): boolean {
  return list.groups.some((group) => group.items.length > 0) || list.archived.length > 0;
}

/** One section per status in their fixed order, then the archived ones under `archivedTitle`. */
export function IssueGroups({
  list,
  threadId,
  archivedTitle,
}: {
  list: IssueList;
  threadId?: string;
  archivedTitle: ReactNode;
}) {
  const section = (key: string, title: ReactNode, items: IssueItem[]) => (
    <section key={key}>
      <SectionHeading>{title}</SectionHeading>
      <Card padded={false} className="divide-y">
        {items.map((issue) => (
          <IssueRow key={issue.issueId} issue={issue} threadId={threadId ?? issue.threadId ?? ''} />
        ))}
      </Card>
    </section>
  );
  return (
    <div className="space-y-6">
      {ISSUE_STATUSES.map((status) => {
        const items = list.groups.find((group) => group.status === status)?.items ?? [];
        return items.length > 0 ? section(status, enumLabel('IssueStatus', status), items) : null;
      })}
      {list.archived.length > 0 ? section('archived', archivedTitle, list.archived) : null}
    </div>
  );
}
