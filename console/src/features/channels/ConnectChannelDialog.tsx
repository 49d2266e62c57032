import { AlertTriangle, CheckCircle2, TimerOff, Unplug } from 'lucide-react';
import { QRCodeSVG } from 'qrcode.react';
import { useTranslation } from 'react-i18next';

import { errorMessage } from '@/api/report-error';
import { HostedDialog, useCloseDialog } from '@/app/DialogHosts';
import { useService } from '@/services/ServicesProvider';
import { SupervisionToken } from '@/services/tokens';
import { Button } from '@/ui/button';
import { ChannelGlyph } from '@/ui/identity';
import { Spinner } from '@/ui/primitives';

import { usePairing, type PairingView } from './pairing';
import { statusFailureText } from './status-notice';

function PairingBody({ view, retry }: { view: PairingView; retry: () => void }) {
  const { t } = useTranslation();
  const close = useCloseDialog();
  const supervision = useService(SupervisionToken);
  switch (view.kind) {
    case 'connected':
      return (
        <div className="flex flex-col items-center gap-3 py-4 text-center" role="status">
          <CheckCircle2 className="h-12 w-12 text-success" />
          <p className="text-base font-semibold">{t('channels.pairConnectedTitle')}</p>
          <p className="text-sm text-muted-foreground">{t('channels.pairConnectedHint')}</p>
          <Button onClick={close}>{t('common.close')}</Button>
        </div>
      );
    // Nothing pairs until the shell has started the gateway again: that is the one way on.
    case 'gateway-down':
      return (
        <div className="flex flex-col items-center gap-3 py-4 text-center" role="alert">
          <AlertTriangle className="h-10 w-10 text-destructive" />
          <p className="text-base font-semibold">{t('console.supervision.gatewayDownTitle')}</p>
          <p className="text-sm text-muted-foreground">
            {t('console.supervision.gatewayDownDescription')}
          </p>
          <Button onClick={() => void supervision.restart()}>
            {t('console.supervision.restart')}
          </Button>
        </div>
      );
    case 'failed':
      return (
        <div className="flex flex-col items-center gap-3 py-4 text-center" role="alert">
          <AlertTriangle className="h-10 w-10 text-destructive" />
          {view.reading ? (
            <p className="text-base font-semibold">{t('channels.statusUnreadable')}</p>
          ) : null}
          <p className="text-sm">
            {view.reading ? statusFailureText(view.error) : errorMessage(view.error)}
          </p>
          <Button variant="outline" onClick={retry}>
            {t('common.retry')}
          </Button>
        </div>
      );
    case 'expired':
    case 'ended': {
      const expired = view.kind === 'expired';
      return (
        <div className="flex flex-col items-center gap-3 py-4 text-center">
          <TimerOff className="h-10 w-10 text-muted-foreground" />
          <p className="text-base font-semibold">
            {t(expired ? 'channels.pairExpiredTitle' : 'channels.pairEndedTitle')}
          </p>
          <p className="text-sm text-muted-foreground">
            {t(expired ? 'channels.pairExpiredHint' : 'channels.pairEndedHint')}
          </p>
          <Button onClick={retry}>{t('channels.pairRegenerate')}</Button>
        </div>
      );
    }
    // A linked channel that connects again has no code and no pairing to end.
    case 'dropped':
      return (
        <div className="flex flex-col items-center gap-3 py-4 text-center">
          <Unplug className="h-10 w-10 text-muted-foreground" />
          <p className="text-base font-semibold">{t('channels.pairDroppedTitle')}</p>
          <p className="text-sm text-muted-foreground">{t('channels.pairDroppedHint')}</p>
          <Button onClick={retry}>{t('common.retry')}</Button>
        </div>
      );
    case 'reconnecting':
      return (
        <div className="flex flex-col items-center gap-3 py-8 text-center" role="status">
          <p className="flex items-center justify-center gap-2 text-sm">
            <Spinner />
            {t('channels.pairReconnecting')}
          </p>
          <p className="text-sm text-muted-foreground">{t('channels.pairReconnectingHint')}</p>
        </div>
      );
    case 'code':
      return (
        <div className="flex flex-col items-center gap-4 py-2 text-center">
          <div className="rounded-xl bg-white p-4 shadow-sm ring-1 ring-border">
            <QRCodeSVG
              value={view.code}
              size={184}
              level="M"
              marginSize={0}
              bgColor="#FFFFFF"
              fgColor="#000000"
              role="img"
              aria-label={t('channels.qrLabel')}
              data-testid="pairing-qr"
            />
          </div>
          <p className="text-sm text-muted-foreground">{t('channels.whatsappPairScanHint')}</p>
          <p className="flex items-center gap-2 text-sm" role="status">
            <Spinner />
            {t('channels.pairWaitingScan')}
          </p>
        </div>
      );
    case 'starting':
      return (
        <p className="flex items-center justify-center gap-2 py-10 text-sm" role="status">
          <Spinner />
          {t('channels.pairStarting')}
        </p>
      );
  }
}

export function ConnectChannelDialog() {
  const { t } = useTranslation();
  const { view, retry } = usePairing();
  // The words on how pairing goes belong with a code, shown or on its way, not above an outcome.
  const pairing = view.kind === 'code' || view.kind === 'starting';
  return (
    <HostedDialog
      title={
        <span className="flex items-center gap-2">
          <ChannelGlyph kind="WHATSAPP" className="h-7 w-7" />
          {t('channels.whatsappPairTitle')}
        </span>
      }
      description={pairing ? t('channels.whatsappPairDescription') : undefined}
      // The dialog tells of the gateway being down itself, as its view with the restart.
      banner={null}
    >
      <PairingBody view={view} retry={retry} />
    </HostedDialog>
  );
}
