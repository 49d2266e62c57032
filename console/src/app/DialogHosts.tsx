import { Fragment, type ComponentProps } from 'react';
import { useTranslation } from 'react-i18next';

import { Button } from '@/ui/button';
import { DialogFooter, DialogSurface } from '@/ui/dialog';
import { Spinner } from '@/ui/primitives';

import { dialogs, useDialogStore } from './dialog-store';

type HostName = 'main' | 'overlay';

/** What a screen shows in a host: a dialog surface that opens and closes with that host. */
export function HostedDialog({
  host = 'main',
  ...props
}: Omit<ComponentProps<typeof DialogSurface>, 'open' | 'onOpenChange'> & { host?: HostName }) {
  const state = useDialogStore();
  return (
    <DialogSurface
      {...props}
      open={state[host].open}
      onOpenChange={(open) => {
        if (!open) dialogs[host].hide();
      }}
    />
  );
}

export function DialogHost({ host }: { host: HostName }) {
  const { content, opening } = useDialogStore()[host];
  return <Fragment key={opening}>{content}</Fragment>;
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
