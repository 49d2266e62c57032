import { AlertTriangle, Folder, Inbox, Moon, Search, Sun } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';

import { AGENT_PROVIDERS, THREAD_STATUSES } from '@/api/types';
import { dialogs } from '@/app/dialog-store';
import { ConfirmationHost } from '@/app/DialogHosts';
import { Button, type ButtonSize, type ButtonVariant } from '@/ui/button';
import { EnumSelect, Switch, ToggleChoice } from '@/ui/controls';
import {
  ChannelGlyph,
  ProviderGlyph,
  providerName,
  StatusDot,
  StatusPill,
  ThreadAvatar,
} from '@/ui/identity';
import { Logo } from '@/ui/Logo';
import {
  Badge,
  Card,
  CardDescription,
  CardTitle,
  EmptyState,
  Field,
  Input,
  Separator,
  Skeleton,
  Spinner,
  Textarea,
} from '@/ui/primitives';

const VARIANTS: ButtonVariant[] = [
  'default',
  'primaryAlt',
  'secondary',
  'outline',
  'ghost',
  'destructive',
  'warning',
  'link',
];
const SIZES: ButtonSize[] = ['xs', 'sm', 'default', 'lg'];
const COLOURS = [
  'background',
  'foreground',
  'muted',
  'accent',
  'primary',
  'border',
  'success',
  'warning',
  'destructive',
  'info',
  'terminal',
];

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section className="space-y-4">
      <h2 className="text-lg font-semibold">{title}</h2>
      {children}
    </section>
  );
}

/** The component set, colours, type and icons, with English sample texts; no link leads here. */
export function StyleguidePage() {
  const { t } = useTranslation();
  const [dark, setDark] = useState(false);
  const [on, setOn] = useState(true);
  const [size, setSize] = useState<'25' | '50' | '100'>('50');
  const [model, setModel] = useState<'DEFAULT' | 'SONNET' | 'OPUS' | 'HAIKU'>('DEFAULT');

  useEffect(() => {
    document.documentElement.classList.toggle('dark', dark);
    return () => document.documentElement.classList.remove('dark');
  }, [dark]);

  return (
    <div className="h-full overflow-y-auto bg-background text-foreground">
      <div className="mx-auto max-w-5xl space-y-10 px-8 py-8">
        <header className="flex items-center gap-4">
          <Logo className="h-10 w-10" />
          <div className="flex-1">
            <h1 className="text-2xl font-semibold tracking-tight">{t('styleguide.title')}</h1>
            <p className="text-sm text-muted-foreground">{t('styleguide.subtitle')}</p>
          </div>
          <Button variant="outline" onClick={() => setDark((value) => !value)} aria-pressed={dark}>
            {dark ? <Sun /> : <Moon />}
            {dark ? t('styleguide.light') : t('styleguide.dark')}
          </Button>
        </header>

        <Section title="Colours">
          <div className="grid grid-cols-4 gap-3 sm:grid-cols-6">
            {COLOURS.map((name) => (
              <div key={name} className="space-y-1">
                <div
                  className="h-12 rounded-lg border"
                  style={{ background: `hsl(var(--${name}))` }}
                />
                <p className="font-mono text-xs text-muted-foreground">{name}</p>
              </div>
            ))}
          </div>
        </Section>

        <Section title="Type">
          <p className="text-3xl font-semibold tracking-tight">Display heading</p>
          <p className="text-xl font-semibold">Section heading</p>
          <p className="text-sm">
            Body text: agents stop and wait for you when a stop criterion fires.
          </p>
          <p className="text-sm text-muted-foreground">Muted text for hints and secondary facts.</p>
          <p className="font-mono text-xs">/Users/ana/dev/acme-storefront · SHOP-142</p>
        </Section>

        <Section title="Buttons">
          <div className="flex flex-wrap gap-2">
            {VARIANTS.map((variant) => (
              <Button key={variant} variant={variant}>
                {variant}
              </Button>
            ))}
          </div>
          <div className="flex flex-wrap items-center gap-2">
            {SIZES.map((size) => (
              <Button key={size} size={size} variant="outline">
                Size {size}
              </Button>
            ))}
            <Button size="icon" variant="outline" aria-label="Search">
              <Search />
            </Button>
            <Button size="icon-sm" variant="outline" aria-label="Search">
              <Search />
            </Button>
            <Button disabled>
              <Spinner />
              Saving…
            </Button>
          </div>
        </Section>

        <Section title="Badges, dots and avatars">
          <div className="flex flex-wrap items-center gap-2">
            <Badge>secondary</Badge>
            <Badge variant="default">default</Badge>
            <Badge variant="outline">outline</Badge>
            <Badge variant="success">success</Badge>
            <Badge variant="warning">warning</Badge>
            <Badge variant="destructive">destructive</Badge>
            <Badge variant="info">info</Badge>
          </div>
          <div className="flex flex-wrap items-center gap-4">
            {THREAD_STATUSES.map((status) => (
              <span key={status} className="flex items-center gap-2">
                <StatusDot status={status} />
                <StatusPill status={status} />
              </span>
            ))}
          </div>
          <div className="flex items-center gap-4">
            <ThreadAvatar name="@storefront.team" channelKind="WHATSAPP" size="lg" />
            <ThreadAvatar name="Marina Duarte" channelKind="WHATSAPP" />
            <ThreadAvatar name="x" size="sm" />
            {AGENT_PROVIDERS.map((provider) => (
              <span key={provider} className="flex items-center gap-2 text-sm">
                <ProviderGlyph provider={provider} />
                {providerName(provider)}
              </span>
            ))}
            <ChannelGlyph kind="WHATSAPP" />
          </div>
        </Section>

        <Section title="Form controls">
          <div className="grid gap-4 md:grid-cols-2">
            <Field label="Project folder" htmlFor="sg-path" hint="An absolute path on this Mac.">
              <Input id="sg-path" placeholder="~/dev/acme-storefront" />
            </Field>
            <Field label="With an error" htmlFor="sg-error" error="Invalid format">
              <Input id="sg-error" defaultValue="~/dev" aria-invalid />
            </Field>
            <Field label="Custom prompt" htmlFor="sg-text">
              <Textarea id="sg-text" placeholder="e.g. always reply in English to this client." />
            </Field>
            <div className="space-y-3">
              <div className="flex items-center gap-3 text-sm">
                <Switch checked={on} onCheckedChange={setOn} label="Only reply when mentioned" />
                Only reply when mentioned
              </div>
              <ToggleChoice
                label="Context buffer"
                value={size}
                onValueChange={setSize}
                options={(['25', '50', '100'] as const).map((value) => ({ value, label: value }))}
              />
              <EnumSelect
                enumeration="AgentModelId"
                label="Model"
                values={['DEFAULT', 'SONNET', 'OPUS', 'HAIKU'] as const}
                value={model}
                onValueChange={setModel}
              />
            </div>
          </div>
        </Section>

        <Section title="Cards, placeholders and empty states">
          <div className="grid gap-4 md:grid-cols-3">
            <Card>
              <CardTitle>Today</CardTitle>
              <CardDescription>Issues opened and closed.</CardDescription>
            </Card>
            <Card className="space-y-2">
              <Skeleton className="h-5 w-2/3" />
              <Skeleton className="h-4 w-full" />
              <Skeleton className="h-4 w-1/2" />
            </Card>
            <EmptyState
              icon={<Inbox />}
              title="No issues yet"
              description="Issues appear here once agents start working."
            />
          </div>
        </Section>

        <Section title="Feedback">
          <div className="flex flex-wrap gap-2">
            <Button variant="outline" onClick={() => toast.success('Prompt saved')}>
              Success toast
            </Button>
            <Button
              variant="outline"
              onClick={() =>
                toast.error('Something went wrong', {
                  description: 'The channel is not connected.',
                })
              }
            >
              Error toast
            </Button>
            <Button
              variant="outline"
              onClick={() =>
                void dialogs.confirm({
                  title: 'Delete this loop?',
                  description: 'This scheduled prompt stops being sent.',
                  actionLabel: 'Delete loop',
                  variant: 'destructive',
                })
              }
            >
              Confirmation
            </Button>
          </div>
          <div
            role="alert"
            className="flex items-center gap-3 rounded-xl border border-destructive/30 bg-destructive/10 px-4 py-3 text-sm"
          >
            <AlertTriangle className="h-4 w-4 text-destructive" />
            Channel offline — an alert banner.
          </div>
        </Section>

        <Separator />
        <Section title="Icons">
          <div className="flex gap-4 text-muted-foreground">
            <Folder />
            <Search />
            <Inbox />
            <AlertTriangle />
          </div>
        </Section>
      </div>
      <ConfirmationHost />
    </div>
  );
}
