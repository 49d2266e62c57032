import { beforeAll, describe, expect, it } from 'vitest';
import { z } from 'zod';

import { ENUMERATIONS } from '@/api/types';
import { DAEMON_ERROR_CODES, CONSOLE_ERROR_CODES } from '@/api/error-codes';

import en from './en';
import i18n, { formatLocale, initI18n, reduceLanguage } from './index';
import pt from './pt';
import { installValidationMessages } from './validation';

function keys(value: object, prefix = ''): string[] {
  return Object.entries(value).flatMap(([key, inner]) =>
    typeof inner === 'string' ? [prefix + key] : keys(inner as object, `${prefix}${key}.`),
  );
}

beforeAll(async () => {
  initI18n();
  installValidationMessages();
  await i18n.changeLanguage('en');
});

describe('the catalogue', () => {
  it('has the same keys in both languages, a message for every code and a label for every value', () => {
    expect(keys(pt).sort()).toEqual(keys(en).sort());
    for (const code of [...DAEMON_ERROR_CODES, ...CONSOLE_ERROR_CODES]) {
      expect(en.errors).toHaveProperty(code);
    }
    for (const [name, values] of Object.entries(ENUMERATIONS)) {
      for (const value of values) expect(en.enums).toHaveProperty(`${name}.${value}`);
    }
  });

  it.each([
    ['en-US', 'en', 'en-US'],
    ['en', 'en', 'en-US'],
    ['es', 'pt', 'pt-BR'],
    ['pt-BR', 'pt', 'pt-BR'],
    [undefined, 'pt', 'pt-BR'],
  ])('reduces %s to %s, formatted as %s', (tag, language, locale) => {
    expect(reduceLanguage(tag)).toBe(language);
    expect(formatLocale(language)).toBe(locale);
  });
});

describe('validation messages', () => {
  const message = (schema: z.ZodTypeAny, value: unknown) =>
    schema.safeParse(value).error?.issues[0]?.message;

  it.each([
    ['a missing value', z.string(), undefined, 'Required'],
    ['a wrong type', z.string(), 3, 'Invalid type (expected string, received number)'],
    ['an empty required text', z.string().min(1), '', 'Required'],
    ['a short text', z.string().min(8), 'abc', 'Must be at least 8 character(s)'],
    ['a small number', z.number().min(1), 0, 'Must be at least 1'],
    ['a big number', z.number().max(1440), 1441, 'Must be at most 1440'],
    ['an empty list', z.array(z.string()).min(1), [], 'Must have at least 1 item(s)'],
    ['a long text', z.string().max(2), 'abc', 'Must be at most 2 character(s)'],
    ['a bad pattern', z.string().regex(/^\//), '~/dev', 'Invalid format'],
    ['a bad UUID', z.string().uuid(), 'x', 'Invalid UUID'],
    ['a bad e-mail', z.string().email(), 'x', 'Invalid email'],
    [
      'a value outside an enumeration',
      z.enum(['MONDAY', 'TUESDAY', 'WEDNESDAY', 'THURSDAY']),
      'X',
      'Invalid value. Options: "Monday", "Tuesday", "Wednesday", ...',
    ],
  ])('words %s', (_, schema, value, expected) => {
    expect(message(schema, value)).toBe(expected);
  });
});
