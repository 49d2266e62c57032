import { zodResolver } from '@hookform/resolvers/zod';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { Pencil, Plus, Repeat, Trash2 } from 'lucide-react';
import { useState } from 'react';
import { Controller, useForm } from 'react-hook-form';
import { useTranslation } from 'react-i18next';

import { commands, keyOf, LOOPS, queries } from '@/api/endpoints';
import { loopRequestSchema } from '@/api/schemas';
import { DAYS_OF_WEEK, LOOP_SCHEDULE_KINDS, type Loop, type Loops } from '@/api/types';
import { dialogs } from '@/app/dialog-store';
import { formatLocale } from '@/i18n';
import { cn } from '@/lib/cn';
import { Button } from '@/ui/button';
import { Switch, ToggleChoice, ToggleMany } from '@/ui/controls';
import { enumLabel } from '@/ui/enum-label';
import { FirstLoad } from '@/ui/FirstLoad';
import {
  Badge,
  EmptyState,
  Field,
  Input,
  SectionHeading,
  Spinner,
  Textarea,
} from '@/ui/primitives';

import {
  defaultLoopForm,
  loopFormOf,
  loopFormSchema,
  minutesOf,
  requestOf,
  type LoopForm,
} from './loop-form';

export function formatLoopTime(iso: string, language: string): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return iso;
  return date.toLocaleString(formatLocale(language), {
    weekday: 'short',
    day: '2-digit',
    month: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
  });
}

function LoopEditor({
  threadId,
  limits,
  loop,
  onClose,
}: {
  threadId: string;
  limits: Loops;
  loop: Loop | null;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const client = useQueryClient();
  const form = useForm<LoopForm>({
    resolver: zodResolver(loopFormSchema),
    mode: 'onChange',
    defaultValues: loop ? loopFormOf(loop) : defaultLoopForm('DAILY'),
  });
  const values = form.watch();
  const errors = form.formState.errors as Partial<Record<string, { message?: string }>>;

  const save = useMutation({
    mutationFn: (request: ReturnType<typeof requestOf>) =>
      loop
        ? commands.editLoop(threadId, loop.loopId, request)
        : commands.addLoop(threadId, request),
    onSuccess: () => {
      void client.invalidateQueries({ queryKey: keyOf(LOOPS, { threadId }) });
      onClose();
    },
  });

  const submit = form.handleSubmit((valid) => {
    const request = requestOf(valid);
    if (!loopRequestSchema.safeParse(request).success) return;
    save.mutate(request);
  });

  const switchKind = (kind: LoopForm['kind']) => {
    if (kind === values.kind) return;
    form.reset(defaultLoopForm(kind, form.getValues('prompt')), { keepDefaultValues: true });
    void form.trigger('prompt');
  };

  return (
    <form
      noValidate
      onSubmit={(event) => void submit(event)}
      className="space-y-4 rounded-xl border bg-muted/30 p-4"
      aria-label={loop ? t('session.loops.edit') : t('session.loops.add')}
    >
      <div className="space-y-1.5">
        <p className="text-sm font-medium">{t('session.loops.kindLabel')}</p>
        <ToggleChoice
          label={t('session.loops.kindLabel')}
          value={values.kind}
          onValueChange={switchKind}
          options={LOOP_SCHEDULE_KINDS.map((kind) => ({
            value: kind,
            label: enumLabel('LoopScheduleKind', kind),
          }))}
        />
      </div>
      <Field
        label={t('session.loops.promptLabel')}
        htmlFor="loop-prompt"
        error={errors.prompt?.message}
        hint={t('session.loops.promptCounter', {
          used: values.prompt.length,
          max: limits.promptMaxLength,
        })}
      >
        <Textarea
          id="loop-prompt"
          maxLength={limits.promptMaxLength}
          placeholder={t('session.loops.promptPlaceholder')}
          aria-invalid={errors.prompt ? true : undefined}
          {...form.register('prompt')}
        />
      </Field>
      {values.kind === 'DAILY' ? (
        <>
          <Field
            label={t('session.loops.timeLabel')}
            htmlFor="loop-time"
            error={errors.timeOfDay?.message}
          >
            <Input
              id="loop-time"
              inputMode="numeric"
              placeholder="09:00"
              className="font-mono"
              style={{ width: '7rem' }}
              aria-invalid={errors.timeOfDay ? true : undefined}
              {...form.register('timeOfDay')}
            />
          </Field>
          <div className="space-y-1.5">
            <p className="text-sm font-medium">{t('session.loops.weekdaysLabel')}</p>
            <Controller
              control={form.control}
              name="weekdays"
              render={({ field }) => (
                <ToggleMany
                  label={t('session.loops.weekdaysLabel')}
                  value={field.value}
                  onValueChange={(days) =>
                    field.onChange(DAYS_OF_WEEK.filter((day) => days.includes(day)))
                  }
                  options={DAYS_OF_WEEK.map((day) => ({
                    value: day,
                    label: enumLabel('DayOfWeek', day),
                  }))}
                />
              )}
            />
            {errors.weekdays?.message ? (
              <p role="alert" className="text-xs text-destructive">
                {errors.weekdays.message}
              </p>
            ) : null}
            <p className="text-xs text-muted-foreground">
              {t('session.loops.timezoneNote', { timezone: values.timezone })}
            </p>
          </div>
        </>
      ) : (
        <Field
          label={t('session.loops.intervalLabel')}
          htmlFor="loop-interval"
          error={errors.everyMinutes?.message}
          hint={t('session.loops.intervalNote', {
            min: limits.minIntervalMinutes,
            max: limits.maxIntervalMinutes,
          })}
        >
          <Input
            id="loop-interval"
            type="number"
            min={limits.minIntervalMinutes}
            max={limits.maxIntervalMinutes}
            style={{ width: '8rem' }}
            aria-invalid={errors.everyMinutes ? true : undefined}
            {...form.register('everyMinutes', {
              setValueAs: (text: string | number) => minutesOf(String(text)),
            })}
          />
        </Field>
      )}
      <div className="flex justify-end gap-2">
        <Button variant="outline" onClick={onClose}>
          {t('session.loops.cancel')}
        </Button>
        <Button type="submit" disabled={!form.formState.isValid || save.isPending}>
          {save.isPending ? <Spinner /> : null}
          {t('session.loops.save')}
        </Button>
      </div>
    </form>
  );
}

function LoopRow({
  loop,
  threadId,
  onEdit,
  editing,
}: {
  loop: Loop;
  threadId: string;
  onEdit: () => void;
  editing: boolean;
}) {
  const { t, i18n } = useTranslation();
  const client = useQueryClient();
  const refresh = () => void client.invalidateQueries({ queryKey: keyOf(LOOPS, { threadId }) });
  const enable = useMutation({
    mutationFn: (enabled: boolean) => commands.enableLoop(threadId, loop.loopId, enabled),
    onSuccess: refresh,
  });
  const remove = useMutation({
    mutationFn: () => commands.deleteLoop(threadId, loop.loopId),
    onSuccess: refresh,
  });

  const askDelete = () =>
    void dialogs.confirm({
      title: t('session.loops.deleteConfirmTitle'),
      description: t('session.loops.deleteConfirmDescription'),
      actionLabel: t('session.loops.deleteConfirmAction'),
      cancelLabel: t('common.cancel'),
      variant: 'destructive',
      action: () => remove.mutateAsync(),
    });

  const when = (iso: string) => formatLoopTime(iso, i18n.language);
  return (
    <li
      className={cn(
        'flex items-start gap-3 rounded-xl border p-3',
        !loop.enabled && 'opacity-60',
        editing && 'ring-1 ring-primary',
      )}
    >
      <Repeat className="mt-0.5 h-4 w-4 shrink-0 text-muted-foreground" />
      <div className="min-w-0 flex-1 space-y-1.5">
        <p dir="auto" className="line-clamp-2 break-words text-sm">
          {loop.prompt}
        </p>
        <div className="flex flex-wrap gap-1">
          {loop.schedule.kind === 'DAILY' ? (
            <>
              <Badge variant="outline" className="font-mono">
                {loop.schedule.timeOfDay}
              </Badge>
              {loop.schedule.weekdays.map((day) => (
                <Badge key={day}>{enumLabel('DayOfWeek', day)}</Badge>
              ))}
            </>
          ) : (
            <Badge variant="outline">
              {t('session.loops.intervalBadge', { minutes: loop.schedule.everyMinutes })}
            </Badge>
          )}
        </div>
        <p className="text-xs text-muted-foreground">
          {loop.enabled
            ? loop.nextRunAt
              ? t('session.loops.nextRun', { when: when(loop.nextRunAt) })
              : t('session.loops.nextRunPending')
            : t('session.loops.paused')}
          {' · '}
          {t('session.loops.lastFired', {
            when: loop.lastFiredAt ? when(loop.lastFiredAt) : t('session.loops.never'),
          })}
        </p>
      </div>
      <div className="flex items-center gap-1">
        <Switch
          checked={loop.enabled}
          disabled={enable.isPending}
          onCheckedChange={(enabled) => enable.mutate(enabled)}
          label={t('session.loops.enabledToggle')}
        />
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label={t('session.loops.edit')}
          title={t('session.loops.edit')}
          onClick={onEdit}
        >
          <Pencil />
        </Button>
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label={t('session.loops.delete')}
          title={t('session.loops.delete')}
          style={{ color: 'hsl(var(--destructive))' }}
          onClick={askDelete}
        >
          <Trash2 />
        </Button>
      </div>
    </li>
  );
}

export function LoopsSection({ threadId }: { threadId: string }) {
  const { t } = useTranslation();
  const loops = useQuery(queries.loops(threadId));
  const [editing, setEditing] = useState<Loop | 'new' | null>(null);
  const data = loops.data;

  return (
    <section aria-labelledby="loops-heading">
      <SectionHeading
        action={
          <Button
            variant="outline"
            size="xs"
            disabled={editing !== null || !data}
            onClick={() => setEditing('new')}
          >
            <Plus />
            {t('session.loops.add')}
          </Button>
        }
      >
        <span id="loops-heading">{t('session.loops.sectionTitle')}</span>
      </SectionHeading>
      <p className="mb-3 text-sm text-muted-foreground">{t('session.loops.hint')}</p>
      {!data ? (
        <FirstLoad query={loops} title={t('session.loops.loadError')} rows={2} />
      ) : (
        <div className="space-y-3">
          {data.loops.length === 0 && editing === null ? (
            <EmptyState
              icon={<Repeat />}
              title={t('session.loops.emptyTitle')}
              description={t('session.loops.emptyDescription')}
            />
          ) : (
            <ul className="space-y-2">
              {data.loops.map((loop) => (
                <LoopRow
                  key={loop.loopId}
                  loop={loop}
                  threadId={threadId}
                  editing={editing !== 'new' && editing?.loopId === loop.loopId}
                  onEdit={() => setEditing(loop)}
                />
              ))}
            </ul>
          )}
          {editing !== null ? (
            <LoopEditor
              key={editing === 'new' ? 'new' : editing.loopId}
              threadId={threadId}
              limits={data}
              loop={editing === 'new' ? null : editing}
              onClose={() => setEditing(null)}
            />
          ) : null}
        </div>
      )}
    </section>
  );
}
