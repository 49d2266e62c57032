// How the pairing dialog tells that it cannot read the channel's status: in words that say which
// read failed and how, and in one notice for each spell of failures rather than one per poll.

import { toast } from 'sonner';

import { errorCode, errorMessage, isInfrastructureFailure } from '@/api/report-error';
import i18n from '@/i18n';

/**
 * How long one status read may take before it counts as failed (each of its tries): a gateway
 * that has stalled must not leave its code looking live for three tries of the usual 30 s.
 */
export const STATUS_TIMEOUT_MS = 5000;

function field(error: unknown, key: string): unknown {
  return error !== null && typeof error === 'object'
    ? (error as Record<string, unknown>)[key]
    : undefined;
}

/**
 * What went wrong with a status read: the catalogue's words for a code it knows, else what the
 * answer or its absence says ("Unknown error" tells the person nothing).
 */
export function statusFailureText(error: unknown): string {
  if (errorCode(error) !== 'UNKNOWN_ERROR') return errorMessage(error);
  if (field(error, 'name') === 'TimeoutError') {
    return i18n.t('channels.statusTimedOut', { seconds: STATUS_TIMEOUT_MS / 1000 });
  }
  const status = field(error, 'status');
  if (typeof status === 'number') return i18n.t('channels.statusAnswered', { status });
  return errorMessage(error);
}

/**
 * Raises the notice of a spell of failing status reads. An unreachable gateway or daemon gets
 * none, as everywhere in the console: the dialog's own view and the shell's banner tell of it.
 */
export function reportStatusUnreadable(error: unknown): void {
  if (isInfrastructureFailure(error)) return;
  toast.error(i18n.t('channels.statusUnreadable'), {
    id: 'error:channel-status',
    description: statusFailureText(error),
  });
}
