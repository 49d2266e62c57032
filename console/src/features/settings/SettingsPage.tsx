import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { RefreshCw } from 'lucide-react';
import { useTranslation } from 'react-i18next';

import { ATTACH_WIZARD, commands, keyOf, queries } from '@/api/endpoints';
import { FirstLoad } from '@/ui/FirstLoad';
import { Button } from '@/ui/button';
import { enumLabel } from '@/ui/enum-label';
import { ProviderGlyph, providerName } from '@/ui/identity';
import { Page, PageHeader } from '@/ui/page';
import { Badge, Card, SectionHeading, Separator, Spinner } from '@/ui/primitives';

function ProvidersSection() {
  const { t } = useTranslation();
  const client = useQueryClient();
  const providers = useQuery(queries.providers());
  const rescan = useMutation({
    mutationFn: commands.rescanProviders,
    onSuccess: (answer) => {
      client.setQueryData(queries.providers().queryKey, answer);
      void client.invalidateQueries({ queryKey: keyOf(ATTACH_WIZARD) });
    },
  });

  return (
    <section aria-labelledby="providers-heading">
      <SectionHeading
        action={
          <Button
            variant="outline"
            size="xs"
            disabled={rescan.isPending}
            onClick={() => rescan.mutate()}
          >
            {rescan.isPending ? <Spinner /> : <RefreshCw />}
            {t('settings.rescanProviders')}
          </Button>
        }
      >
        <span id="providers-heading">{t('settings.agentProviders')}</span>
      </SectionHeading>
      {!providers.data ? (
        <FirstLoad query={providers} rows={3} />
      ) : (
        <Card padded={false} className="divide-y">
          {providers.data.providers.map((provider) => (
            <div key={provider.name} className="flex items-center gap-3 px-5 py-3">
              <ProviderGlyph provider={provider.name} />
              <div className="min-w-0 flex-1">
                <p className="text-sm font-medium">{providerName(provider.name)}</p>
                <p className="truncate font-mono text-xs text-muted-foreground">
                  {provider.binaryPath || t('settings.providerNotFound')}
                  {provider.version ? ` · v${provider.version}` : ''}
                </p>
              </div>
              {provider.comingSoon ? (
                <Badge variant="outline">{t('common.comingSoon')}</Badge>
              ) : (
                <Badge variant={provider.status === 'DETECTED' ? 'default' : 'outline'}>
                  {enumLabel('ProviderStatus', provider.status)}
                </Badge>
              )}
            </div>
          ))}
        </Card>
      )}
    </section>
  );
}

function GeneralSection() {
  const { t } = useTranslation();
  const settings = useQuery(queries.uiSettings());
  return (
    <section aria-labelledby="general-heading">
      <SectionHeading>
        <span id="general-heading">{t('settings.general')}</span>
      </SectionHeading>
      {!settings.data ? (
        <FirstLoad query={settings} rows={2} />
      ) : (
        <Card padded={false} className="divide-y">
          <div className="flex items-center justify-between gap-4 px-5 py-3 text-sm">
            <span>{t('settings.generalDataDir')}</span>
            <span className="truncate font-mono text-xs text-muted-foreground">
              {settings.data.general.dataDir}
            </span>
          </div>
          <div className="flex items-center justify-between gap-4 px-5 py-3 text-sm">
            <span>{t('settings.generalAppVersion')}</span>
            <span className="font-mono text-xs text-muted-foreground">
              {settings.data.appVersion}
            </span>
          </div>
        </Card>
      )}
    </section>
  );
}

export function SettingsPage() {
  const { t } = useTranslation();
  return (
    <Page>
      <PageHeader title={t('settings.title')} />
      <div className="space-y-8">
        <ProvidersSection />
        <Separator />
        <GeneralSection />
      </div>
    </Page>
  );
}
