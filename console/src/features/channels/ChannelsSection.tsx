import { useQuery } from '@tanstack/react-query';
import { ChevronRight, Plus } from 'lucide-react';
import { useTranslation } from 'react-i18next';

import { queries } from '@/api/endpoints';
import { dialogs } from '@/app/dialog-store';
import { cn } from '@/lib/cn';
import { FirstLoad } from '@/ui/FirstLoad';
import { Button } from '@/ui/button';
import { enumLabel } from '@/ui/enum-label';
import { ChannelGlyph, USABLE_CHANNEL_KINDS } from '@/ui/identity';
import { Page, PageHeader } from '@/ui/page';
import { Card, SectionHeading } from '@/ui/primitives';

import { ConnectChannelDialog } from './ConnectChannelDialog';

const openPairing = () => dialogs.main.show(<ConnectChannelDialog />);

export function ChannelsSection() {
  const { t } = useTranslation();
  const home = useQuery(queries.home());

  return (
    <Page>
      <PageHeader
        title={t('channels.title')}
        action={
          <Button onClick={openPairing}>
            <Plus />
            {t('channels.connectChannel')}
          </Button>
        }
      />
      <SectionHeading>{t('channels.yourChannels')}</SectionHeading>
      {!home.data ? (
        <FirstLoad query={home} rows={1} />
      ) : (
        <Card padded={false} className="divide-y">
          {USABLE_CHANNEL_KINDS.map((kind) => {
            const status =
              home.data.channels.find((channel) => channel.kind === kind)?.status ?? 'DISCONNECTED';
            return (
              <button
                key={kind}
                type="button"
                onClick={openPairing}
                className="flex w-full items-center gap-3 rounded-xl px-5 py-4 text-left hover:bg-muted/60"
              >
                <ChannelGlyph kind={kind} className="h-10 w-10" />
                <span className="flex-1">
                  <span className="block text-sm font-medium">
                    {enumLabel('ChannelKind', kind)}
                  </span>
                  <span className="flex items-center gap-1.5 text-xs text-muted-foreground">
                    <span
                      className={cn(
                        'h-2 w-2 rounded-full',
                        status === 'CONNECTED' ? 'bg-success' : 'bg-muted-foreground/50',
                      )}
                    />
                    {enumLabel('ChannelStatus', status)}
                  </span>
                </span>
                <ChevronRight className="h-4 w-4 text-muted-foreground" />
              </button>
            );
          })}
        </Card>
      )}
    </Page>
  );
}
