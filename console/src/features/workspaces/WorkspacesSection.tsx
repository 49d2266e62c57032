import { zodResolver } from '@hookform/resolvers/zod';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { Folder, FolderOpen, Plus } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useForm } from 'react-hook-form';
import { useTranslation } from 'react-i18next';
import { z } from 'zod';

import {
  ATTACH_WIZARD,
  commands,
  keyOf,
  queries,
  SETUP_CHECKLIST,
  WORKSPACES,
} from '@/api/endpoints';
import { reportShellError } from '@/api/report-error';
import { workspacePathSchema } from '@/api/schemas';
import { dialogs } from '@/app/dialog-store';
import { HostedDialog, useCloseDialog } from '@/app/DialogHosts';
import { useService } from '@/services/ServicesProvider';
import { FilePickerToken } from '@/services/tokens';
import { FirstLoad } from '@/ui/FirstLoad';
import { Button } from '@/ui/button';
import { DialogFooter } from '@/ui/dialog';
import { enumLabel } from '@/ui/enum-label';
import { Page, PageHeader } from '@/ui/page';
import { Badge, Card, EmptyState, Field, Input, SectionHeading, Spinner } from '@/ui/primitives';

const formSchema = z.object({ path: workspacePathSchema });

function AddWorkspaceDialog() {
  const { t } = useTranslation();
  const client = useQueryClient();
  const close = useCloseDialog();
  const picker = useService(FilePickerToken);
  const [canPick, setCanPick] = useState(false);
  const form = useForm<z.infer<typeof formSchema>>({
    resolver: zodResolver(formSchema),
    mode: 'onChange',
    defaultValues: { path: '' },
  });
  const { errors, isValid } = form.formState;

  useEffect(() => {
    let live = true;
    void picker.supportsFolderPicker().then((supported) => live && setCanPick(supported));
    return () => {
      live = false;
    };
  }, [picker]);

  const add = useMutation({
    mutationFn: commands.addWorkspace,
    onSuccess: () => {
      void client.invalidateQueries({ queryKey: keyOf(WORKSPACES) });
      void client.invalidateQueries({ queryKey: keyOf(SETUP_CHECKLIST) });
      void client.invalidateQueries({ queryKey: keyOf(ATTACH_WIZARD) });
      close();
    },
  });

  const browse = async () => {
    let chosen: string | null;
    try {
      chosen = await picker.pickFolder({ title: t('workspaces.addTitle') });
    } catch (error) {
      reportShellError(error);
      return;
    }
    if (chosen) form.setValue('path', chosen, { shouldValidate: true, shouldDirty: true });
  };

  return (
    <HostedDialog title={t('workspaces.addTitle')} description={t('workspaces.addDescription')}>
      <form
        noValidate
        className="space-y-4"
        onSubmit={(event) => void form.handleSubmit(({ path }) => add.mutate(path))(event)}
      >
        <Field
          label={t('workspaces.projectFolder')}
          htmlFor="workspace-path"
          error={errors.path?.message}
        >
          <div className="flex gap-2">
            <Input
              id="workspace-path"
              placeholder={t('workspaces.pathPlaceholder')}
              className="font-mono"
              autoComplete="off"
              spellCheck={false}
              aria-invalid={errors.path ? true : undefined}
              aria-describedby={errors.path ? 'workspace-path-error' : undefined}
              {...form.register('path')}
            />
            {canPick ? (
              <Button variant="outline" onClick={() => void browse()}>
                <FolderOpen />
                {t('workspaces.browse')}
              </Button>
            ) : null}
          </div>
        </Field>
        <DialogFooter>
          <Button variant="outline" onClick={close}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" disabled={!isValid || add.isPending}>
            {add.isPending ? <Spinner /> : null}
            {add.isPending ? t('workspaces.adding') : t('workspaces.addFolder')}
          </Button>
        </DialogFooter>
      </form>
    </HostedDialog>
  );
}

export function WorkspacesSection() {
  const { t } = useTranslation();
  const workspaces = useQuery(queries.workspaces());
  const open = () => dialogs.main.show(<AddWorkspaceDialog />);

  return (
    <Page>
      <PageHeader
        title={t('workspaces.title')}
        action={
          <Button onClick={open}>
            <Plus />
            {t('workspaces.addFolder')}
          </Button>
        }
      />
      <SectionHeading>{t('workspaces.projectFolders')}</SectionHeading>
      {!workspaces.data ? (
        <FirstLoad query={workspaces} rows={3} />
      ) : workspaces.data.workspaces.length === 0 ? (
        <EmptyState
          icon={<Folder />}
          title={t('workspaces.emptyTitle')}
          description={t('workspaces.emptyDescription')}
        >
          <Button variant="outline" onClick={open}>
            <Plus />
            {t('workspaces.addFolder')}
          </Button>
        </EmptyState>
      ) : (
        <Card padded={false} className="divide-y">
          {workspaces.data.workspaces.map((workspace) => (
            <div key={workspace.workspaceId} className="flex items-center gap-3 px-5 py-3">
              <Folder className="h-5 w-5 shrink-0 text-muted-foreground" />
              <span className="min-w-0 flex-1 truncate font-mono text-sm" title={workspace.path}>
                {workspace.path}
              </span>
              {workspace.badges.map((badge) => (
                <Badge key={badge} variant="outline">
                  {enumLabel('WorkspaceBadge', badge)}
                </Badge>
              ))}
              <span className="min-w-20 shrink-0 whitespace-nowrap text-right text-xs text-muted-foreground">
                {t('workspaces.threadCount', { count: workspace.threadCount })}
              </span>
            </div>
          ))}
        </Card>
      )}
    </Page>
  );
}
