// Form-validation messages in the console's language, chosen by the kind of problem.

import { z, ZodIssueCode, type ZodErrorMap } from 'zod';

import { ENUMERATIONS } from '@/api/types';

import i18n from './index';

const SHOWN_OPTIONS = 3;

/** A value's label from whichever enumeration has one, else the value itself. */
function optionLabel(value: unknown): string {
  const text = String(value);
  for (const name of Object.keys(ENUMERATIONS)) {
    const key = `enums.${name}.${text}`;
    if (i18n.exists(key)) return i18n.t(key);
  }
  return text;
}

export function formatOptions(options: readonly unknown[]): string {
  const shown = options.slice(0, SHOWN_OPTIONS).map((option) => `"${optionLabel(option)}"`);
  return shown.join(', ') + (options.length > SHOWN_OPTIONS ? ', ...' : '');
}

const FORMAT_KEYS: Record<string, string> = {
  email: 'validation.invalidEmail',
  url: 'validation.invalidUrl',
  uuid: 'validation.invalidUuid',
  regex: 'validation.invalidFormat',
  datetime: 'validation.invalidDateTime',
  date: 'validation.invalidDateTime',
  time: 'validation.invalidDateTime',
};

export const validationErrorMap: ZodErrorMap = (issue, context) => {
  const t = i18n.t.bind(i18n);
  switch (issue.code) {
    case ZodIssueCode.invalid_type:
      if (issue.received === 'undefined' || issue.received === 'null') {
        return { message: t('validation.required') };
      }
      return {
        message: t('validation.invalidType', {
          expected: issue.expected,
          received: issue.received,
        }),
      };
    case ZodIssueCode.too_small: {
      const minimum = Number(issue.minimum);
      if (issue.type === 'string') {
        return {
          message:
            minimum === 1 ? t('validation.required') : t('validation.tooSmallString', { minimum }),
        };
      }
      if (issue.type === 'array') return { message: t('validation.tooSmallArray', { minimum }) };
      return { message: t('validation.tooSmallNumber', { minimum }) };
    }
    case ZodIssueCode.too_big: {
      const maximum = Number(issue.maximum);
      if (issue.type === 'string') return { message: t('validation.tooBigString', { maximum }) };
      if (issue.type === 'array') return { message: t('validation.tooBigArray', { maximum }) };
      return { message: t('validation.tooBigNumber', { maximum }) };
    }
    case ZodIssueCode.invalid_enum_value:
      return { message: t('validation.invalidEnum', { options: formatOptions(issue.options) }) };
    case ZodIssueCode.invalid_string: {
      const format = typeof issue.validation === 'string' ? issue.validation : '';
      const key = FORMAT_KEYS[format];
      return key ? { message: t(key) } : { message: context.defaultError };
    }
    default:
      return { message: context.defaultError };
  }
};

export function installValidationMessages(): void {
  z.setErrorMap(validationErrorMap);
}
