import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

const toastError = vi.fn();
vi.mock('sonner', () => ({ toast: { error: toastError } }));

const { initI18n } = await import('@/i18n');
const { ApiError } = await import('./client');
const { errorCode, reportApiError, reportShellError } = await import('./report-error');

beforeAll(async () => {
  const i18n = initI18n();
  await i18n.changeLanguage('en');
});
beforeEach(() => toastError.mockClear());

describe('errorCode', () => {
  it.each([
    ['its own code', { code: 'THREAD_PAUSED' }, 'THREAD_PAUSED'],
    ['the code of its data', { code: 'NOPE', data: { code: 'LAST_INVOKER' } }, 'LAST_INVOKER'],
    ['the name of its data', { data: { name: 'RATE_LIMITED' } }, 'RATE_LIMITED'],
    ['its name', { name: 'FORBIDDEN' }, 'FORBIDDEN'],
    ['a gateway code', { code: 'INTEGRATION_NOT_FOUND', status: 404 }, 'UNKNOWN_ERROR'],
    ['a failed fetch', new TypeError('Failed to fetch'), 'NETWORK_ERROR'],
    ['anything else', new Error('boom'), 'UNKNOWN_ERROR'],
  ])('takes %s', (_, error, expected) => {
    expect(errorCode(error)).toBe(expected);
  });
});

describe('reportApiError', () => {
  it("shows the catalogue's message for the code, not the body's, under one id per code", () => {
    const error = new ApiError('server words', 'THREAD_PAUSED', 409, {});
    reportApiError(error);
    reportApiError(error);
    expect(toastError).toHaveBeenCalledTimes(2);
    const [title, options] = toastError.mock.calls[1] ?? [];
    expect(title).toBe('Something went wrong');
    expect(options).toEqual({
      id: 'error:THREAD_PAUSED',
      description: 'This thread is paused — use direct mode instead.',
    });
  });

  it('shows nothing for an unreachable daemon or gateway', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    reportApiError(new TypeError('Failed to fetch'));
    reportApiError(new ApiError('x', 'GATEWAY_UNAVAILABLE', 502, {}));
    expect(toastError).not.toHaveBeenCalled();
    expect(warn.mock.calls[0]?.[0]).toBe(
      '[errors] NETWORK_ERROR: infrastructure failure — no toast (the supervision banner / boot splash owns this state)',
    );
    warn.mockRestore();
  });
});

describe('reportShellError', () => {
  it.each([
    [
      'an Error',
      new Error('The name org.freedesktop.secrets was not provided'),
      'The name org.freedesktop.secrets was not provided',
    ],
    ['a bare text', 'no program opens x', 'no program opens x'],
    ['nothing to say', new Error(''), 'Unknown error'],
  ])("shows the shell's own text of %s", (_, error, description) => {
    reportShellError(error);
    expect(toastError).toHaveBeenCalledWith('Something went wrong', {
      id: 'error:SHELL',
      description,
    });
  });
});
