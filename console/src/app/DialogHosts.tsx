import { createContext, useContext, type ComponentProps } from 'react';
import { useTranslation } from 'react-i18next';

import { Button } from '@/ui/button';
import { DialogFooter, DialogSurface } from '@/ui/dialog';
import { Spinner } from '@/ui/primitives';

import { dialogs, useDialogStore } from './dialog-store';
import { SupervisionBanner } from './SupervisionBanner';

type HostName = 'main' | 'overlay';

/** The host and the opening that a dialog's content was mounted for. */
const OpeningContext = createContext<{ host: HostName; opening: number } | null>(null);

function useOpening(): { host: HostName; opening: number } {
  const opening = useContext(OpeningContext);
  if (!opening) throw new Error('a hosted dialog is shown only through a dialog host');
  return opening;
}

/**
 * Closes the dialog that the caller belongs to, and only that one: once another dialog has been
 * opened in its host, it does nothing.
 */
export function useCloseDialog(): () => void {
  const { host, opening } = useOpening();
  return () => dialogs[host].close(opening);
}

/**
 * What a screen shows in a host: a dialog surface that opens and closes with its opening. While
 * the gateway is down it carries the restart banner, which the screen below leaves out meanwhile;
 * a dialog that tells of the gateway itself passes its own `banner`.
 */
export function HostedDialog(
  props: Omit<ComponentProps<typeof DialogSurface>, 'open' | 'onOpenChange'>,
) {
  const { host, opening } = useOpening();
  const shown = useDialogStore()[host];
  return (
    <DialogSurface
      banner={<SupervisionBanner className="rounded-lg border" />}
      {...props}
      open={shown.open && shown.opening === opening}
      onOpenChange={(open) => {
        if (!open) dialogs[host].close(opening);
      }}
    />
  );
}

export function DialogHost({ host }: { host: HostName }) {
  const { content, opening } = useDialogStore()[host];
  return (
    <OpeningContext.Provider key={opening} value={{ host, opening }}>
      {content}
    </OpeningContext.Provider>
  );
}

export function ConfirmationHost() {
  const { t } = useTranslation();
  const { confirmation } = useDialogStore();
  const { options, pending } = confirmation;
  if (!options) return null;
  return (
    <DialogSurface
      layer={1}
      open={confirmation.open}
      onOpenChange={(open) => !open && dialogs.dismiss()}
      title={options.title}
      description={options.description}
    >
      <DialogFooter>
        <Button variant="outline" disabled={pending} onClick={() => dialogs.dismiss()}>
          {options.cancelLabel ?? t('common.cancel')}
        </Button>
        <Button
          variant={options.variant === 'destructive' ? 'destructive' : 'default'}
          disabled={pending}
          onClick={() => void dialogs.accept()}
        >
          {pending ? <Spinner /> : null}
          {options.actionLabel ?? t('common.confirm')}
        </Button>
      </DialogFooter>
    </DialogSurface>
  );
}
