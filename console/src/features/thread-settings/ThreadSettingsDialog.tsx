import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useNavigate } from '@tanstack/react-router';
import { Trash2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { commands, keyOf, queries, THREAD_SETTINGS } from '@/api/endpoints';
import { errorCode } from '@/api/report-error';
import { forgetThread } from '@/api/thread-cache';
import { BUFFER_SIZES, type MentionGate, type ThreadSettings } from '@/api/types';
import { dialogs } from '@/app/dialog-store';
import { HostedDialog, useCloseDialog } from '@/app/DialogHosts';
import { Button } from '@/ui/button';
import { FirstLoad } from '@/ui/FirstLoad';
import { EnumSelect, Switch, ToggleChoice } from '@/ui/controls';
import { initials, ProviderGlyph, providerName, shownName } from '@/ui/identity';
import { Badge, Input, SectionHeading, Separator, Spinner, Textarea } from '@/ui/primitives';

import { LoopsSection } from './LoopsSection';

/**
 * A text field fed by the daemon's record. What the user types outlives refetches. A saved text
 * stays until a record fetched after the save arrives, and is then replaced by that record's
 * value unless the user typed on meanwhile: the field never falls back to the value that the
 * save replaced. `recordVersion` tells one fetched record from the next.
 */
export function useRecordField(recordValue: string, recordVersion: number) {
  const [value, setValue] = useState(recordValue);
  const [edited, setEdited] = useState(false);
  const [taken, setTaken] = useState(recordVersion);
  // The text of the last save and the version of the record that predates it.
  const [save, setSave] = useState<{ text: string; before: number } | null>(null);
  const latest = useRef({ value, recordVersion });
  useEffect(() => {
    latest.current = { value, recordVersion };
  });

  if (recordVersion !== taken && (save === null || recordVersion > save.before)) {
    setTaken(recordVersion);
    setSave(null);
    if (!edited) setValue(recordValue);
  }
  return {
    value,
    /** What the daemon holds as far as the field knows: the saved text until the record follows. */
    synced: save?.text ?? recordValue,
    change: (next: string) => {
      setValue(next);
      setEdited(true);
    },
    /** Marks `text` saved; call it when the save that sent it succeeded. */
    saved: (text: string) => {
      setEdited(latest.current.value !== text);
      setSave({ text, before: latest.current.recordVersion });
    },
  };
}

interface RecordProps {
  threadId: string;
  settings: ThreadSettings;
  /** When `settings` was fetched. */
  version: number;
}

/** Whether a refused mention gate is the daemon's refusal of an empty tag. */
function refusedForEmptyTag(error: unknown, mentionGate: MentionGate): boolean {
  return mentionGate.enabled && mentionGate.tag === '' && errorCode(error) === 'VALIDATION_ERROR';
}

function BehaviourSections({ threadId, settings, version }: RecordProps) {
  const { t } = useTranslation();
  const client = useQueryClient();
  const refresh = () =>
    void client.invalidateQueries({ queryKey: keyOf(THREAD_SETTINGS, { threadId }) });
  const gate = settings.mentionGate;
  const tag = useRecordField(gate.enabled ? gate.tag : '', version);
  // Turned on without a tag, which the daemon refuses, the switch is held on so that a tag can
  // be typed (the field is open only while the switch is on), until the record has the gate on.
  // Any other refusal leaves the switch as the record has it.
  const [heldOn, setHeldOn] = useState(false);
  if (heldOn && gate.enabled) setHeldOn(false);
  const switchOn = gate.enabled || heldOn;

  const setGate = useMutation({
    // Leaving the tag field for the switch sends the tag and then the switch's state: one after
    // the other, so that the daemon ends with the one the user gave last.
    scope: { id: `mention-gate:${threadId}` },
    mutationFn: (mentionGate: MentionGate) => commands.setMentionGate(threadId, mentionGate),
    onSuccess: (_, mentionGate) => {
      if (mentionGate.enabled) tag.saved(mentionGate.tag);
      refresh();
    },
    onError: (error, mentionGate) => setHeldOn(refusedForEmptyTag(error, mentionGate)),
  });
  const setModel = useMutation({
    mutationFn: ({
      provider,
      model,
    }: {
      provider: ThreadSettings['providers'][number]['provider'];
      model: ThreadSettings['providers'][number]['model'];
    }) => commands.setModel(threadId, provider, model),
    onSuccess: refresh,
  });
  const setInvoke = useMutation({
    mutationFn: ({ participantId, canInvoke }: { participantId: string; canInvoke: boolean }) =>
      commands.setCanInvoke(threadId, participantId, canInvoke),
    onSuccess: refresh,
  });
  const setBuffer = useMutation({
    mutationFn: (size: ThreadSettings['bufferSize']) => commands.setBuffer(threadId, size),
    onSuccess: refresh,
  });

  const anyModels = settings.providers.some((provider) => provider.models.length > 0);
  const anyComingSoon = settings.providers.some((provider) => provider.comingSoon);

  return (
    <div className="space-y-6">
      <section>
        <SectionHeading>{t('session.respondTrigger')}</SectionHeading>
        <div className="flex items-center justify-between gap-3">
          <label htmlFor="mention-switch" className="text-sm">
            {t('session.onlyWhenMentioned')}
          </label>
          <Switch
            id="mention-switch"
            checked={switchOn}
            onCheckedChange={(on) => {
              setHeldOn(false);
              setGate.mutate(on ? { enabled: true, tag: tag.value } : { enabled: false });
            }}
          />
        </div>
        <label
          htmlFor="mention-tag"
          className="mt-3 block text-xs font-medium text-muted-foreground"
        >
          {t('session.mentionTag')}
        </label>
        <Input
          id="mention-tag"
          className="mt-1 font-mono"
          value={tag.value}
          disabled={!switchOn}
          placeholder={t('session.mentionTagPlaceholder')}
          onChange={(event) => tag.change(event.target.value)}
          onBlur={() => {
            if (switchOn) setGate.mutate({ enabled: true, tag: tag.value });
          }}
        />
      </section>
      <section>
        <SectionHeading>{t('session.boundAgents')}</SectionHeading>
        <ul className="space-y-2">
          {settings.providers.map((provider) => (
            <li key={provider.provider} className="flex items-center gap-3">
              <ProviderGlyph provider={provider.provider} />
              <span className="flex-1 text-sm font-medium">{providerName(provider.provider)}</span>
              {provider.comingSoon ? (
                <Badge variant="outline">{t('common.comingSoon')}</Badge>
              ) : null}
              {provider.models.length > 0 ? (
                <EnumSelect
                  enumeration="AgentModelId"
                  label={`${t('session.agentModel')} · ${providerName(provider.provider)}`}
                  values={provider.models}
                  value={provider.model}
                  disabled={setModel.isPending}
                  onValueChange={(model) => setModel.mutate({ provider: provider.provider, model })}
                />
              ) : null}
            </li>
          ))}
        </ul>
        {anyModels ? (
          <p className="mt-2 text-xs text-muted-foreground">{t('session.agentModelRestartHint')}</p>
        ) : null}
        {anyComingSoon ? (
          <p className="mt-2 text-xs text-warning">{t('session.boundAgentsComingSoonHint')}</p>
        ) : null}
      </section>
      <section>
        <SectionHeading>{t('session.participantsWhoCanInvoke')}</SectionHeading>
        <ul className="space-y-2">
          {settings.participants.map((participant) => (
            <li key={participant.participantId} className="flex items-center gap-3">
              <span
                aria-hidden="true"
                className="flex h-8 w-8 items-center justify-center rounded-full bg-accent text-xs font-semibold"
              >
                {initials(participant.name)}
              </span>
              <span className="min-w-0 flex-1">
                <span dir="auto" className="block truncate text-sm font-medium">
                  {shownName(participant.name)}
                </span>
                <span className="block text-xs text-muted-foreground">{participant.source}</span>
              </span>
              <Switch
                checked={participant.canInvoke}
                disabled={setInvoke.isPending}
                label={`${t('session.canInvokeToggle')} · ${shownName(participant.name)}`}
                onCheckedChange={(canInvoke) =>
                  setInvoke.mutate({ participantId: participant.participantId, canInvoke })
                }
              />
            </li>
          ))}
        </ul>
      </section>
      <section>
        <SectionHeading>{t('session.contextBuffer')}</SectionHeading>
        <p className="mb-2 text-xs text-muted-foreground">{t('session.contextBufferHint')}</p>
        <div className="flex items-center gap-3">
          <ToggleChoice
            label={t('session.contextBuffer')}
            value={settings.bufferSize}
            disabled={setBuffer.isPending}
            onValueChange={(size) => setBuffer.mutate(size)}
            options={BUFFER_SIZES.map((size) => ({ value: size, label: size }))}
          />
          <span className="text-sm text-muted-foreground">{t('session.bufferMessages')}</span>
        </div>
      </section>
    </div>
  );
}

function CustomPromptSection({ threadId, settings, version }: RecordProps) {
  const { t } = useTranslation();
  const client = useQueryClient();
  const prompt = useRecordField(settings.customPrompt, version);
  const [savedText, setSavedText] = useState<string | null>(null);
  const save = useMutation({
    mutationFn: (text: string) => commands.setPrompt(threadId, text),
    onSuccess: (_, text) => {
      setSavedText(text);
      prompt.saved(text);
      void client.invalidateQueries({ queryKey: keyOf(THREAD_SETTINGS, { threadId }) });
    },
  });

  return (
    <section className="flex flex-col">
      <SectionHeading>{t('session.customPrompt')}</SectionHeading>
      <p className="mb-2 text-xs text-muted-foreground">{t('session.customPromptHint')}</p>
      <Textarea
        aria-label={t('session.customPrompt')}
        className="min-h-48 flex-1"
        maxLength={settings.customPromptMaxLength}
        placeholder={t('session.customPromptPlaceholder')}
        value={prompt.value}
        onChange={(event) => prompt.change(event.target.value)}
      />
      <div className="mt-2 flex items-center justify-between gap-3">
        <p className="text-xs text-muted-foreground" aria-live="polite">
          {savedText !== null && prompt.value === savedText
            ? t('session.customPromptSaved')
            : t('session.customPromptCounter', {
                used: prompt.value.length,
                max: settings.customPromptMaxLength,
              })}
        </p>
        <Button
          size="sm"
          disabled={prompt.value === prompt.synced || save.isPending}
          onClick={() => save.mutate(prompt.value)}
        >
          {save.isPending ? <Spinner /> : null}
          {t('session.customPromptSave')}
        </Button>
      </div>
    </section>
  );
}

function DangerZone({ threadId, name }: { threadId: string; name?: string }) {
  const { t } = useTranslation();
  const client = useQueryClient();
  const navigate = useNavigate();
  const close = useCloseDialog();
  const remove = useMutation({
    mutationFn: () => commands.deleteThread(threadId),
    onSuccess: () => {
      close();
      forgetThread(client, threadId);
      void navigate({ to: '/dashboard/' });
    },
  });

  const ask = () =>
    void dialogs.confirm({
      title: t('session.deleteThread.confirmTitle'),
      description: t('session.deleteThread.confirmDescription', {
        name: name ?? t('session.deleteThread.fallbackName'),
      }),
      actionLabel: t('session.deleteThread.confirmAction'),
      cancelLabel: t('common.cancel'),
      variant: 'destructive',
      action: () => remove.mutateAsync(),
    });

  return (
    <section className="rounded-xl border border-destructive/40 p-4">
      <SectionHeading>
        <span className="text-destructive">{t('session.deleteThread.sectionTitle')}</span>
      </SectionHeading>
      <div className="flex flex-wrap items-center gap-4">
        <p className="min-w-0 flex-1 text-sm text-muted-foreground">
          {t('session.deleteThread.hint')}
        </p>
        <Button variant="destructive" disabled={remove.isPending} onClick={ask}>
          {remove.isPending ? <Spinner /> : <Trash2 />}
          {t('session.deleteThread.action')}
        </Button>
      </div>
    </section>
  );
}

export function ThreadSettingsDialog({ threadId }: { threadId: string }) {
  const { t } = useTranslation();
  const settings = useQuery(queries.threadSettings(threadId));
  const chat = useQuery(queries.chat(threadId));
  // A blank name is no name: the texts that take one fall back to theirs.
  const name = chat.data?.thread.displayName.trim() ? chat.data.thread.displayName : undefined;
  const record = settings.data
    ? { threadId, settings: settings.data, version: settings.dataUpdatedAt }
    : null;

  return (
    <HostedDialog
      title={t('session.settingsTitle')}
      description={
        name ? t('session.settingsDescriptionNamed', { name }) : t('session.settingsDescription')
      }
      width="xl"
    >
      <div className="-mx-6 max-h-[calc(100vh-11rem)] overflow-y-auto px-6">
        {!record ? (
          <FirstLoad query={settings} title={t('session.settingsLoadError')} rows={4} />
        ) : (
          <div className="space-y-6 pb-2">
            <div className="grid gap-6 md:grid-cols-2">
              <BehaviourSections {...record} />
              <CustomPromptSection {...record} />
            </div>
            <Separator />
            <LoopsSection threadId={threadId} />
            <DangerZone threadId={threadId} name={name} />
          </div>
        )}
      </div>
    </HostedDialog>
  );
}
