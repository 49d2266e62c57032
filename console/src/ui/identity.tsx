// Avatars, status dots and the glyphs of channels and agent providers.

import { Bot, Code2, MessageCircle, Sparkles, Terminal, User } from 'lucide-react';

import { enumLabel } from './enum-label';
import { Badge } from './primitives';

import type { AgentProvider, ChannelKind, IssueStatus, ThreadStatus } from '@/api/types';
import i18n from '@/i18n';
import { cn } from '@/lib/cn';

export const PROVIDER_NAMES: Record<AgentProvider, string> = {
  CLAUDE_CODE: 'Claude Code',
  CODEX: 'Codex',
  OPENCODE: 'OpenCode',
};

/** The channel kinds that can be used today. */
export const USABLE_CHANNEL_KINDS: readonly ChannelKind[] = ['WHATSAPP'];

export function providerName(provider: string): string {
  return PROVIDER_NAMES[provider as AgentProvider] ?? provider;
}

export function ProviderGlyph({
  provider,
  className = 'h-8 w-8',
}: {
  provider: string;
  /** Sets the size too; 2rem when absent. */
  className?: string;
}) {
  const Icon = provider === 'CLAUDE_CODE' ? Sparkles : provider === 'CODEX' ? Code2 : Terminal;
  const tone =
    provider === 'CLAUDE_CODE'
      ? 'bg-warning/15 text-warning'
      : provider === 'CODEX'
        ? 'bg-info/15 text-info'
        : 'bg-muted text-foreground';
  return (
    <span
      aria-hidden="true"
      className={cn(
        'inline-flex h-8 w-8 items-center justify-center rounded-full',
        tone,
        className,
      )}
    >
      <Icon className="h-4 w-4" />
    </span>
  );
}

export function ChannelGlyph({
  kind,
  className = 'h-8 w-8',
}: {
  kind: string;
  /** Sets the size too; 2rem when absent. */
  className?: string;
}) {
  const Icon = kind === 'WHATSAPP' ? MessageCircle : Bot;
  return (
    <span
      aria-hidden="true"
      className={cn(
        'inline-flex items-center justify-center rounded-full',
        kind === 'WHATSAPP' ? 'bg-success text-success-foreground' : 'bg-muted text-foreground',
        className,
      )}
    >
      <Icon className="h-[55%] w-[55%]" />
    </span>
  );
}

/**
 * The name to show for a thread, contact or participant: its own, or, when it is empty or only
 * white space, a stand-in, so that no row or link is left without a text.
 */
export function shownName(name: string | undefined): string {
  return name?.trim() ? name : i18n.t('common.unnamed');
}

/** Up to two letters for a name: the first of the first two words, else its first two. */
export function initials(name: string): string {
  const trimmed = name.replace(/^@/, '').trim();
  const parts = trimmed.split(/[\s._-]+/).filter(Boolean);
  const letters =
    parts.length >= 2
      ? [...(parts[0] ?? '')].slice(0, 1).join('') + [...(parts[1] ?? '')].slice(0, 1).join('')
      : [...trimmed].slice(0, 2).join('');
  return letters.toUpperCase();
}

const AVATAR_SIZES = {
  xs: 'h-6 w-6 text-[10px]',
  sm: 'h-8 w-8 text-xs',
  md: 'h-10 w-10 text-sm',
  lg: 'h-14 w-14 text-lg',
};
const BADGE_SIZES = { xs: 'h-2.5 w-2.5', sm: 'h-3.5 w-3.5', md: 'h-4 w-4', lg: 'h-5 w-5' };

export function ThreadAvatar({
  name,
  channelKind,
  size = 'md',
}: {
  name: string;
  channelKind?: string;
  size?: keyof typeof AVATAR_SIZES;
}) {
  return (
    <span className={cn('relative inline-flex shrink-0', AVATAR_SIZES[size])} aria-hidden="true">
      <span className="flex h-full w-full items-center justify-center rounded-full bg-accent font-semibold text-accent-foreground">
        {initials(name) || <User className="h-1/2 w-1/2" />}
      </span>
      {channelKind ? (
        <ChannelGlyph
          kind={channelKind}
          className={cn(
            'absolute -bottom-0.5 -right-0.5 ring-2 ring-background',
            BADGE_SIZES[size],
          )}
        />
      ) : null}
    </span>
  );
}

const THREAD_DOT: Record<ThreadStatus, string> = {
  RUNNING: 'bg-success',
  IDLE: 'bg-muted-foreground/50',
  PAUSED: 'bg-muted-foreground/50',
  NEEDS_ATTENTION: 'bg-warning',
};

const ISSUE_DOT: Record<IssueStatus, string> = {
  NEEDS_INPUT: 'bg-warning',
  WORKING: 'bg-info',
  COMPLETED: 'bg-success',
};

export function StatusDot({
  status,
  issueStatus,
  className,
}: {
  status?: ThreadStatus;
  issueStatus?: IssueStatus;
  className?: string;
}) {
  const tone = status
    ? THREAD_DOT[status]
    : issueStatus
      ? ISSUE_DOT[issueStatus]
      : 'bg-muted-foreground/50';
  return (
    <span
      aria-hidden="true"
      className={cn('inline-block h-2 w-2 shrink-0 rounded-full', tone, className)}
    />
  );
}

/** A thread's status as a pill: filled while running, outlined otherwise. */
export function StatusPill({ status }: { status: ThreadStatus }) {
  const running = status === 'RUNNING';
  return (
    <Badge variant={running ? 'default' : 'outline'} className="gap-1.5">
      <StatusDot status={status} className={running ? 'bg-primary-foreground' : undefined} />
      {enumLabel('ThreadStatus', status)}
    </Badge>
  );
}
