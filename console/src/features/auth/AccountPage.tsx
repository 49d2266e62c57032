import { zodResolver } from '@hookform/resolvers/zod';
import { useQuery } from '@tanstack/react-query';
import { LogOut, ShieldCheck } from 'lucide-react';
import { useState } from 'react';
import { useForm } from 'react-hook-form';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { z } from 'zod';

import { queries } from '@/api/endpoints';
import { reportShellError } from '@/api/report-error';
import { dialogs } from '@/app/dialog-store';
import { HostedDialog, useCloseDialog } from '@/app/DialogHosts';
import { formatLocale } from '@/i18n';
import { cn } from '@/lib/cn';
import { useService } from '@/services/ServicesProvider';
import { SecretsToken } from '@/services/tokens';
import { Button } from '@/ui/button';
import { DialogFooter } from '@/ui/dialog';
import { Page, PageHeader } from '@/ui/page';
import { Card, CardDescription, CardTitle, Field, Input, Skeleton, Spinner } from '@/ui/primitives';

import { signOut } from './sign-in';

function CloudAccountSection() {
  const { t } = useTranslation();
  const secrets = useService(SecretsToken);
  const [busy, setBusy] = useState(false);

  const leave = async () => {
    setBusy(true);
    try {
      await signOut(secrets);
      toast.success(t('cloudAuth.account.logoutSuccess'));
    } catch (error) {
      // Only the keychain can fail here: a failed revocation is ignored.
      reportShellError(error);
      setBusy(false);
    }
  };

  return (
    <Card className="flex items-center gap-4">
      <div className="min-w-0 flex-1">
        <CardTitle>{t('cloudAuth.account.sectionTitle')}</CardTitle>
        <CardDescription>{t('cloudAuth.account.sectionDescription')}</CardDescription>
      </div>
      <Button variant="outline" disabled={busy} onClick={() => void leave()}>
        {busy ? <Spinner /> : <LogOut />}
        {t('common.logout')}
      </Button>
    </Card>
  );
}

export const passwordSchema = z
  .object({
    current: z.string().min(1, 'REQUIRED'),
    next: z.string().min(8, 'PASSWORD_TOO_SHORT'),
    confirmation: z.string().min(1, 'REQUIRED'),
  })
  .refine((values) => values.next === values.confirmation, {
    message: 'PASSWORDS_DO_NOT_MATCH',
    path: ['confirmation'],
  });

function ChangePasswordDialog() {
  const { t } = useTranslation();
  const close = useCloseDialog();
  const form = useForm<z.infer<typeof passwordSchema>>({
    resolver: zodResolver(passwordSchema),
    mode: 'onChange',
    defaultValues: { current: '', next: '', confirmation: '' },
  });
  const { errors, isValid, isSubmitting } = form.formState;

  const submit = form.handleSubmit(async () => {
    toast.info(t('account.security.changePassword.stub'));
    close();
  });

  return (
    <HostedDialog
      title={t('account.security.changePassword.dialogTitle')}
      description={t('account.security.changePassword.dialogDescription')}
    >
      <form onSubmit={(event) => void submit(event)} className="space-y-4" noValidate>
        {(
          [
            ['current', 'currentPassword', 'current-password'],
            ['next', 'newPassword', 'new-password'],
            ['confirmation', 'confirmPassword', 'new-password'],
          ] as const
        ).map(([name, label, autoComplete]) => (
          <Field
            key={name}
            label={t(`account.security.changePassword.${label}`)}
            htmlFor={`password-${name}`}
            error={errors[name]?.message}
          >
            <Input
              id={`password-${name}`}
              type="password"
              autoComplete={autoComplete}
              aria-invalid={errors[name] ? true : undefined}
              {...form.register(name, { deps: name === 'next' ? ['confirmation'] : [] })}
            />
          </Field>
        ))}
        <DialogFooter>
          <Button variant="outline" onClick={close}>
            {t('account.security.changePassword.cancel')}
          </Button>
          <Button type="submit" disabled={!isValid || isSubmitting}>
            {isSubmitting ? <Spinner /> : null}
            {t('account.security.changePassword.submit')}
          </Button>
        </DialogFooter>
      </form>
    </HostedDialog>
  );
}

function SettingRow({
  label,
  description,
  action,
  destructive,
}: {
  label: string;
  description: string;
  action: React.ReactNode;
  destructive?: boolean;
}) {
  return (
    <div className="flex items-center gap-4 border-t pt-4">
      <div className="min-w-0 flex-1">
        <p className={cn('text-sm font-medium', destructive && 'text-destructive')}>{label}</p>
        <p className="text-sm text-muted-foreground">{description}</p>
      </div>
      {action}
    </div>
  );
}

function SecuritySection() {
  const { t, i18n } = useTranslation();
  const account = useQuery(queries.account());
  const security = account.data?.security;

  const askDelete = async () => {
    const confirmed = await dialogs.confirm({
      title: t('account.security.deleteAccount.confirmTitle'),
      description: t('account.security.deleteAccount.confirmDescription'),
      actionLabel: t('account.security.deleteAccount.confirmAction'),
      cancelLabel: t('account.security.deleteAccount.confirmCancel'),
      variant: 'destructive',
    });
    if (confirmed) toast.info(t('account.security.deleteAccount.stub'));
  };

  return (
    <Card className="space-y-4">
      <div>
        <CardTitle>{t('account.security.sectionTitle')}</CardTitle>
        <CardDescription>{t('account.security.sectionDescription')}</CardDescription>
      </div>
      {account.isError ? (
        <p role="alert" className="text-sm text-destructive">
          {t('account.security.loadError')}
        </p>
      ) : !security ? (
        <div className="space-y-2">
          <Skeleton className="h-5 w-2/3" />
          <Skeleton className="h-12 w-full" />
        </div>
      ) : (
        <>
          <div>
            <p
              className={cn(
                'flex items-center gap-2 text-sm font-medium',
                security.twoFactorEnabled ? 'text-success' : 'text-muted-foreground',
              )}
            >
              <ShieldCheck className="h-4 w-4" />
              {security.twoFactorEnabled
                ? t('account.security.twoFactor.enabled')
                : t('account.security.twoFactor.disabled')}
            </p>
            {security.lastPasswordChangeAt ? (
              <p className="mt-1 text-sm text-muted-foreground">
                {t('account.security.lastPasswordChange', {
                  date: new Date(security.lastPasswordChangeAt).toLocaleDateString(
                    formatLocale(i18n.language),
                    { year: 'numeric', month: 'short', day: 'numeric' },
                  ),
                })}
              </p>
            ) : null}
          </div>
          {security.hasPassword ? (
            <SettingRow
              label={t('account.security.changePassword.label')}
              description={t('account.security.changePassword.description')}
              action={
                <Button
                  variant="outline"
                  onClick={() => dialogs.main.show(<ChangePasswordDialog />)}
                >
                  {t('account.security.changePassword.button')}
                </Button>
              }
            />
          ) : null}
          <SettingRow
            destructive
            label={t('account.security.deleteAccount.label')}
            description={t('account.security.deleteAccount.description')}
            action={
              <Button variant="destructive" onClick={() => void askDelete()}>
                {t('account.security.deleteAccount.button')}
              </Button>
            }
          />
        </>
      )}
    </Card>
  );
}

export function AccountPage() {
  const { t } = useTranslation();
  return (
    <Page>
      <PageHeader title={t('account.header.title')} />
      <div className="space-y-6">
        <CloudAccountSection />
        <SecuritySection />
      </div>
    </Page>
  );
}
