import { useQuery } from '@tanstack/react-query';
import { getRouteApi } from '@tanstack/react-router';
import { ListChecks } from 'lucide-react';
import { useTranslation } from 'react-i18next';

import { queries } from '@/api/endpoints';
import { hasIssues, IssueGroups } from '@/features/issues/IssueGroups';
import { FirstLoad } from '@/ui/FirstLoad';
import { EmptyState } from '@/ui/primitives';

const route = getRouteApi('/app/threads/$threadId/issues');

export function IssuesTab() {
  const { t } = useTranslation();
  const { threadId } = route.useParams();
  const issues = useQuery(queries.threadIssues(threadId));
  const stats = issues.data?.statsLine;

  return (
    <div className="min-h-0 flex-1 overflow-y-auto px-8 py-6">
      {!issues.data || !stats ? (
        <FirstLoad query={issues} rows={4} />
      ) : (
        <div className="space-y-6">
          <p className="text-sm text-muted-foreground">
            {t('session.issuesStats', {
              awaiting: stats.awaitingInput,
              working: stats.working,
              completed: stats.completed,
            })}
          </p>
          {!hasIssues(issues.data) ? (
            <EmptyState
              icon={<ListChecks />}
              title={t('session.issuesEmptyTitle')}
              description={t('session.issuesEmptyDescription')}
            />
          ) : (
            <IssueGroups
              list={issues.data}
              threadId={threadId}
              archivedTitle={t('session.archived')}
            />
          )}
          <p className="text-xs text-muted-foreground">{t('session.autoArchiveNote')}</p>
        </div>
      )}
    </div>
  );
}
