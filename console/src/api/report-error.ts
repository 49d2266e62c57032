import { toast } from 'sonner';

import i18n from '@/i18n';

import { isKnownCode, type ErrorCode } from './error-codes';

interface ErrorLike {
  code?: unknown;
  name?: unknown;
  message?: unknown;
  status?: unknown;
  data?: unknown;
}

function field(value: unknown, key: keyof ErrorLike): unknown {
  return value !== null && typeof value === 'object' ? (value as ErrorLike)[key] : undefined;
}

/** The one code that a failure is shown as. */
export function errorCode(error: unknown): ErrorCode {
  const data = field(error, 'data');
  const candidates = [
    field(error, 'code'),
    field(data, 'code'),
    field(data, 'name'),
    field(error, 'name'),
  ];
  const known = candidates.find(isKnownCode);
  if (known) return known;
  if (field(error, 'status') === undefined && error instanceof TypeError) return 'NETWORK_ERROR';
  return 'UNKNOWN_ERROR';
}

/** The code's text in the current language, else the failure's own message, else the fallback. */
export function errorMessage(error: unknown, fallback?: string): string {
  const code = errorCode(error);
  const key = `errors.${code}`;
  if (i18n.exists(key)) return i18n.t(key);
  const message = field(error, 'message');
  if (typeof message === 'string' && message !== '') return message;
  return fallback ?? i18n.t('errors.UNKNOWN_ERROR');
}

// Unreachable services are the supervision banner's and the shell's to show.
const SILENT_CODES: ReadonlySet<ErrorCode> = new Set(['NETWORK_ERROR', 'GATEWAY_UNAVAILABLE']);

/** Whether `error` says a service could not be reached, which no toast tells. */
export function isInfrastructureFailure(error: unknown): boolean {
  return SILENT_CODES.has(errorCode(error));
}

/** Shows one toast per code: a repeated code replaces the visible toast instead of adding one. */
export function reportApiError(error: unknown, fallback?: string): void {
  const code = errorCode(error);
  if (SILENT_CODES.has(code)) {
    console.warn(
      `[errors] ${code}: infrastructure failure — no toast (the supervision banner / boot splash owns this state)`,
      error,
    );
    return;
  }
  toast.error(i18n.t('common.errorTitle'), {
    id: `error:${code}`,
    description: errorMessage(error, fallback),
  });
}

/**
 * Shows a failure of the shell (its keychain, its file dialog, the system browser), which carries
 * no code of the catalogue: the toast shows the shell's own text, since "Unknown error" would
 * leave the user with nothing to act on.
 */
export function reportShellError(error: unknown): void {
  const message = field(error, 'message');
  const text = typeof message === 'string' ? message : typeof error === 'string' ? error : '';
  toast.error(i18n.t('common.errorTitle'), {
    id: 'error:SHELL',
    description: text !== '' ? text : i18n.t('errors.UNKNOWN_ERROR'),
  });
}
