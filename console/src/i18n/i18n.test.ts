import { beforeAll, describe, expect, it } from 'vitest';
import { z } from 'zod';

import { ENUMERATIONS } from '@/api/types';
import { DAEMON_ERROR_CODES, CONSOLE_ERROR_CODES } from '@/api/error-codes';

import en from './en';
import { shownName } from '@/ui/identity';

import i18n, { formatLocale, formatNumber, initI18n, reduceLanguage } from './index';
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

describe('numbers and names in texts', () => {
  it.each([
    ['en', 'console.agentsRunning', { count: 1234567 }, '1,234,567 agents running'],
    ['en', 'console.agentsRunning', { count: 1 }, '1 agent running'],
    ['pt', 'console.agentsRunning', { count: 1234567 }, '1.234.567 agentes em execução'],
    ['pt', 'workspaces.threadCount', { count: 1 }, '1 conversa'],
    ['en', 'dashboard.needsYouName', { name: '1234' }, '1234 needs you'],
  ])('in %s, %s with %o reads %s', async (language, key, values, expected) => {
    await i18n.changeLanguage(language);
    expect(i18n.t(key, values)).toBe(expected);
    expect(formatNumber(1234567)).toBe(language === 'en' ? '1,234,567' : '1.234.567');
    await i18n.changeLanguage('en');
  });

  it.each([
    ['', 'No name'],
    ['  \t', 'No name'],
    [' Marina ', ' Marina '],
  ])('shows the name %j as %j', (name, expected) => expect(shownName(name)).toBe(expected));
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
    ['a big number', z.number().max(1440), 1441, 'Must be at most 1,440'],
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
