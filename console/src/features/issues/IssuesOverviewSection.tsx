import { useQuery } from '@tanstack/react-query';
import { getRouteApi, Link } from '@tanstack/react-router';
import { ListChecks } from 'lucide-react';
import { useTranslation } from 'react-i18next';

import { queries } from '@/api/endpoints';
import { FirstLoad } from '@/ui/FirstLoad';
import { Button } from '@/ui/button';
import { Page, PageHeader } from '@/ui/page';
import { EmptyState, Skeleton } from '@/ui/primitives';

import { hasIssues, IssueGroups } from './IssueGroups';

const route = getRouteApi('/app/issues');

export function IssuesOverviewSection() {
  const { t } = useTranslation();
  const archived = route.useSearch().archived === true;
  const issues = useQuery(queries.issues(archived));
  const stats = issues.data?.statsLine;

  return (
    <Page>
      <PageHeader
        title={t('issues.title')}
        subtitle={
          stats ? (
            t('issues.statsLine', {
              awaitingInput: stats.awaitingInput,
              working: stats.working,
              completed: stats.completed,
              archived: stats.archived ?? 0,
            })
          ) : (
            <Skeleton className="h-4 w-72" />
          )
        }
        action={
          <Button asChild variant={archived ? 'default' : 'outline'}>
            <Link to="/issues/" search={archived ? {} : { archived: true }}>
              {archived ? t('issues.hideArchived') : t('issues.showArchived')}
            </Link>
          </Button>
        }
      />
      {!issues.data ? (
        <FirstLoad query={issues} rows={4} />
      ) : !hasIssues(issues.data) ? (
        <EmptyState
          icon={<ListChecks />}
          title={t('issues.emptyTitle')}
          description={t('issues.emptyDescription')}
        />
      ) : (
        <IssueGroups list={issues.data} archivedTitle={t('issues.archived')} />
      )}
    </Page>
  );
}
