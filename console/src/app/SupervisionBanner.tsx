import { AlertTriangle } from 'lucide-react';
import { useTranslation } from 'react-i18next';

import { cn } from '@/lib/cn';
import { useService } from '@/services/ServicesProvider';
import { SupervisionToken } from '@/services/tokens';
import { Button } from '@/ui/button';

import { useSupervisionState } from './SupervisionGate';

/** The alert that the gateway is down, with the shell's restart; nothing in any other state. */
export function SupervisionBanner({ className }: { className?: string }) {
  const { t } = useTranslation();
  const supervision = useService(SupervisionToken);
  const state = useSupervisionState();
  if (state?.kind !== 'down' || state.sidecar !== 'gateway') return null;
  return (
    <div
      role="alert"
      className={cn(
        'flex items-center gap-3 border-destructive/30 bg-destructive/10 px-4 py-2 text-sm',
        className,
      )}
    >
      <AlertTriangle className="h-4 w-4 shrink-0 text-destructive" />
      <div className="min-w-0 flex-1">
        <p className="font-semibold text-destructive">
          {t('console.supervision.gatewayDownTitle')}
        </p>
        <p className="text-muted-foreground">{t('console.supervision.gatewayDownDescription')}</p>
      </div>
      <Button variant="outline" size="sm" onClick={() => void supervision.restart()}>
        {t('console.supervision.restart')}
      </Button>
    </div>
  );
}
