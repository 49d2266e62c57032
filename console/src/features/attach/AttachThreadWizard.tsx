import { keepPreviousData, useMutation, useQuery } from '@tanstack/react-query';
import { Link, useNavigate } from '@tanstack/react-router';
import { ArrowLeft, Check, FolderGit2, PlugZap, Search, X } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { commands, queries } from '@/api/endpoints';
import { attachRequestSchema, type AttachRequest } from '@/api/schemas';
import type { AgentProvider, AttachWizard } from '@/api/types';
import { cn } from '@/lib/cn';
import { Button } from '@/ui/button';
import { enumLabel } from '@/ui/enum-label';
import { ProviderGlyph, providerName, shownName, ThreadAvatar } from '@/ui/identity';
import { Logo } from '@/ui/Logo';
import { FirstLoad } from '@/ui/FirstLoad';
import { Badge, EmptyState, Input, Spinner } from '@/ui/primitives';

export const STEPS = ['CONTACT', 'WORKSPACE', 'AGENTS', 'REVIEW'] as const;
type Step = (typeof STEPS)[number];
const STEP_LABELS = {
  CONTACT: 'attach.navContact',
  WORKSPACE: 'attach.navWorkspace',
  AGENTS: 'attach.navAgents',
  REVIEW: 'attach.navReview',
} as const;
export const SEARCH_DEBOUNCE_MS = 300;

type Form = {
  contactRef?: AttachRequest['contactRef'];
  workspaceId?: string;
  providers: AgentProvider[];
};

const uuid = attachRequestSchema.shape.workspaceId;
const contactRefSchema = attachRequestSchema.shape.contactRef;

function useDebounced(value: string, delay: number): string {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(value), delay);
    return () => clearTimeout(timer);
  }, [value, delay]);
  return settled;
}

export function StepHeading({
  title,
  subtitle,
  onBack,
  backDisabled,
}: {
  title: string;
  subtitle: string;
  onBack?: () => void;
  backDisabled?: boolean;
}) {
  const { t } = useTranslation();
  return (
    <div className="relative mb-6 text-center">
      {onBack ? (
        <Button
          variant="outline"
          size="icon-sm"
          className="absolute left-0 top-0"
          aria-label={t('attach.back')}
          disabled={backDisabled}
          onClick={onBack}
        >
          <ArrowLeft />
        </Button>
      ) : null}
      <h1 className="text-xl font-semibold tracking-tight">{title}</h1>
      <p className="mt-1 text-sm text-muted-foreground">{subtitle}</p>
    </div>
  );
}

function Choice({
  selected,
  disabled,
  onClick,
  children,
}: {
  selected?: boolean;
  disabled?: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      disabled={disabled}
      aria-pressed={selected}
      onClick={onClick}
      className={cn(
        'flex w-full items-center gap-3 rounded-xl border bg-card px-4 py-3 text-left transition-colors hover:bg-muted/60',
        selected && 'border-primary ring-1 ring-primary',
        disabled && 'cursor-not-allowed opacity-50 hover:bg-card',
      )}
    >
      {children}
    </button>
  );
}

function ContactStep({
  search,
  onSearch,
  wizard,
  answeredTerm,
  searching,
  form,
  onChoose,
}: {
  search: string;
  onSearch: (text: string) => void;
  wizard: AttachWizard;
  /** The search that `wizard` answers, which after a failed search is not the field's text. */
  answeredTerm: string;
  searching: boolean;
  form: Form;
  onChoose: (contact: AttachWizard['contacts'][number]) => void;
}) {
  const { t } = useTranslation();
  const kindOf = (channelId: string) =>
    wizard.channels.find((channel) => channel.channelId === channelId)?.kind;

  return (
    <>
      <StepHeading title={t('attach.stepThreadTitle')} subtitle={t('attach.stepThreadSubtitle')} />
      <div className="relative mb-4">
        <Search className="pointer-events-none absolute left-3 top-3 h-4 w-4 text-muted-foreground" />
        <Input
          value={search}
          onChange={(event) => onSearch(event.target.value)}
          placeholder={t('attach.searchContacts')}
          aria-label={t('attach.searchContacts')}
          style={{ paddingLeft: '2.25rem' }}
          autoFocus
        />
      </div>
      {wizard.contacts.length === 0 ? (
        <p
          className="flex items-center justify-center gap-2 py-8 text-sm text-muted-foreground"
          role="status"
        >
          {searching ? (
            <>
              <Spinner />
              {t('common.loading')}
            </>
          ) : answeredTerm ? (
            t('attach.noContactsFound', { term: answeredTerm })
          ) : (
            t('attach.noContacts')
          )}
        </p>
      ) : (
        <ul className="space-y-2">
          {wizard.contacts.map((contact) => {
            const kind = kindOf(contact.channelId);
            return (
              <li key={`${contact.channelId}:${contact.externalId}`}>
                <Choice
                  selected={form.contactRef?.externalId === contact.externalId}
                  disabled={contact.alreadyAttached}
                  onClick={() => onChoose(contact)}
                >
                  <ThreadAvatar name={contact.displayName} channelKind={kind} />
                  <span className="min-w-0 flex-1">
                    <span className="flex items-center gap-2">
                      <span dir="auto" className="truncate text-sm font-medium">
                        {shownName(contact.displayName)}
                      </span>
                      <Badge>{enumLabel('ContactKind', contact.kind)}</Badge>
                    </span>
                    <span className="text-xs text-muted-foreground">
                      {kind ? enumLabel('ChannelKind', kind) : ''}
                    </span>
                  </span>
                  {contact.alreadyAttached ? (
                    <Badge variant="outline">{t('attach.attached')}</Badge>
                  ) : null}
                </Choice>
              </li>
            );
          })}
        </ul>
      )}
    </>
  );
}

export function AttachThreadWizard() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [step, setStep] = useState<Step>('CONTACT');
  const [direction, setDirection] = useState<'forward' | 'back'>('forward');
  const [form, setForm] = useState<Form>({ providers: [] });
  const [search, setSearch] = useState('');
  const term = useDebounced(search.trim(), SEARCH_DEBOUNCE_MS);

  const wizard = useQuery({ ...queries.attachWizard(term), placeholderData: keepPreviousData });
  // The previous answer stands in only while a search is pending; once one fails the query has
  // no data. The last answer that arrived stays on screen then, under the failure's toast.
  const [lastAnswer, setLastAnswer] = useState({ data: wizard.data, term });
  if (wizard.data !== undefined && !wizard.isPlaceholderData && wizard.data !== lastAnswer.data) {
    setLastAnswer({ data: wizard.data, term });
  }
  const attach = useMutation({ mutationFn: commands.attachThread });
  // Moves on to the thread only while the wizard is shown: the callbacks of `mutate` do not run
  // once it is gone, so an attach answered after the user left does not pull them back.
  const finish = (request: AttachRequest) =>
    attach.mutate(request, {
      onSuccess: ({ threadId }) =>
        void navigate({ to: '/threads/$threadId/', params: { threadId } }),
    });

  const index = STEPS.indexOf(step);
  const go = (next: Step) => {
    setDirection(STEPS.indexOf(next) >= index ? 'forward' : 'back');
    setStep(next);
  };
  const back = () => go(STEPS[Math.max(0, index - 1)] ?? 'CONTACT');
  const data = wizard.data ?? lastAnswer.data;
  const valid = attachRequestSchema.safeParse(form);

  const header = (
    <header className="grid grid-cols-[1fr_auto_1fr] items-center border-b px-6 py-3">
      <Logo className="h-7 w-7" />
      <nav aria-label={t('attach.steps')}>
        <ol className="flex gap-1">
          {STEPS.map((name, position) => (
            <li key={name}>
              <button
                type="button"
                disabled={position > index || !data || data.noChannelConnected}
                aria-current={name === step ? 'step' : undefined}
                onClick={() => go(name)}
                className={cn(
                  'rounded-full px-3 py-1.5 text-sm font-medium text-muted-foreground underline-offset-8 disabled:opacity-40',
                  name === step && 'text-foreground underline decoration-2',
                )}
              >
                {t(STEP_LABELS[name])}
              </button>
            </li>
          ))}
        </ol>
      </nav>
      <Button asChild variant="outline" size="icon-sm" className="justify-self-end">
        <Link to="/dashboard/" aria-label={t('attach.close')}>
          <X />
        </Link>
      </Button>
    </header>
  );

  let body: ReactNode;
  if (!data) {
    body = <FirstLoad query={wizard} title={t('attach.loadError')} rows={4} />;
  } else if (data.noChannelConnected) {
    body = (
      <EmptyState
        icon={<PlugZap />}
        title={t('attach.needChannelTitle')}
        description={t('attach.needChannelDescription')}
      >
        <Button asChild>
          <Link to="/channels/">{t('attach.goToChannels')}</Link>
        </Button>
      </EmptyState>
    );
  } else if (step === 'CONTACT') {
    body = (
      <ContactStep
        search={search}
        onSearch={setSearch}
        wizard={data}
        answeredTerm={lastAnswer.term}
        searching={wizard.isFetching}
        form={form}
        onChoose={(contact) => {
          const contactRef = {
            channelId: contact.channelId,
            externalId: contact.externalId,
            displayName: contact.displayName,
            kind: contact.kind,
          };
          setForm((current) => ({ ...current, contactRef }));
          if (contactRefSchema.safeParse(contactRef).success) go('WORKSPACE');
        }}
      />
    );
  } else if (step === 'WORKSPACE') {
    body = (
      <>
        <StepHeading
          title={t('attach.stepWorkspaceTitle')}
          subtitle={t('attach.stepWorkspaceSubtitle')}
          onBack={back}
        />
        {data.workspaces.length === 0 ? (
          <EmptyState icon={<FolderGit2 />} title={t('attach.noWorkspaces')}>
            <Button asChild variant="outline">
              <Link to="/workspaces/">{t('attach.addWorkspace')}</Link>
            </Button>
          </EmptyState>
        ) : (
          <ul className="space-y-2">
            {data.workspaces.map((workspace) => (
              <li key={workspace.workspaceId}>
                <Choice
                  selected={form.workspaceId === workspace.workspaceId}
                  onClick={() => {
                    setForm((current) => ({ ...current, workspaceId: workspace.workspaceId }));
                    if (uuid.safeParse(workspace.workspaceId).success) go('AGENTS');
                  }}
                >
                  <FolderGit2 className="h-5 w-5 shrink-0 text-muted-foreground" />
                  <span className="min-w-0 flex-1 truncate font-mono text-sm">
                    {workspace.path}
                  </span>
                  {workspace.badges.map((badge) => (
                    <Badge key={badge} variant="outline">
                      {enumLabel('WorkspaceBadge', badge)}
                    </Badge>
                  ))}
                </Choice>
              </li>
            ))}
          </ul>
        )}
      </>
    );
  } else if (step === 'AGENTS') {
    body = (
      <>
        <StepHeading
          title={t('attach.stepAgentsTitle')}
          subtitle={t('attach.stepAgentsSubtitle')}
          onBack={back}
        />
        <ul className="grid gap-3 sm:grid-cols-3">
          {data.providers.map((provider) => {
            const chosen = form.providers.includes(provider.provider);
            return (
              <li key={provider.provider}>
                <button
                  type="button"
                  disabled={!provider.available}
                  aria-pressed={chosen}
                  onClick={() => {
                    setForm((current) => ({ ...current, providers: [provider.provider] }));
                    go('REVIEW');
                  }}
                  className={cn(
                    'relative flex h-full w-full flex-col items-center gap-2 rounded-xl border bg-card p-5 text-center transition-colors hover:bg-muted/60',
                    chosen && 'border-primary ring-1 ring-primary',
                    !provider.available && 'cursor-not-allowed opacity-50 hover:bg-card',
                  )}
                >
                  {chosen ? (
                    <span className="absolute right-3 top-3 flex h-5 w-5 items-center justify-center rounded-full bg-primary text-primary-foreground">
                      <Check className="h-3 w-3" />
                    </span>
                  ) : null}
                  <ProviderGlyph provider={provider.provider} className="h-10 w-10" />
                  <span className="text-sm font-medium">{providerName(provider.provider)}</span>
                  <span className="text-xs text-muted-foreground">
                    {provider.comingSoon
                      ? t('common.comingSoon')
                      : enumLabel('ProviderStatus', provider.status)}
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      </>
    );
  } else {
    const channel = data.channels.find(
      (candidate) => candidate.channelId === form.contactRef?.channelId,
    );
    const workspace = data.workspaces.find(
      (candidate) => candidate.workspaceId === form.workspaceId,
    );
    const rows: [string, ReactNode][] = [
      [
        t('attach.rowContact'),
        form.contactRef
          ? shownName(form.contactRef.displayName) +
            (channel ? ` · ${enumLabel('ChannelKind', channel.kind)}` : '')
          : '—',
      ],
      [
        t('attach.rowWorkspace'),
        workspace ? <span className="font-mono">{workspace.path}</span> : '—',
      ],
      [
        t('attach.rowAgents'),
        form.providers.length > 0 ? form.providers.map(providerName).join(', ') : '—',
      ],
    ];
    body = (
      <>
        <StepHeading
          title={t('attach.stepReviewTitle')}
          subtitle={t('attach.stepReviewSubtitle')}
          onBack={back}
          backDisabled={attach.isPending}
        />
        <dl className="divide-y rounded-xl border bg-card">
          {rows.map(([label, value]) => (
            <div key={label} className="flex items-center justify-between gap-4 px-5 py-3 text-sm">
              <dt className="text-muted-foreground">{label}</dt>
              <dd className="min-w-0 truncate text-right font-medium">{value}</dd>
            </div>
          ))}
        </dl>
        <div className="mt-6 flex justify-center">
          <Button
            size="lg"
            disabled={!valid.success || attach.isPending}
            onClick={() => valid.success && finish(valid.data)}
          >
            {attach.isPending ? (
              <>
                <Spinner />
                {t('attach.attaching')}
              </>
            ) : (
              t('attach.finish')
            )}
          </Button>
        </div>
      </>
    );
  }

  return (
    <div className="flex h-full flex-col">
      {header}
      <div className="min-h-0 flex-1 overflow-y-auto">
        <div
          key={step}
          className={cn(
            'mx-auto w-full max-w-xl px-6 py-8',
            direction === 'forward' ? 'animate-slide-from-right' : 'animate-slide-from-left',
          )}
        >
          {body}
        </div>
      </div>
    </div>
  );
}
