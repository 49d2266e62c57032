// The message catalogue: bundled (the shell's own scheme cannot be fetched), one namespace, the
// language from local storage, then the browser's preferences, reduced to "pt" or "en".

import i18n, { type FormatterModule } from 'i18next';
import LanguageDetector from 'i18next-browser-languagedetector';
import { initReactI18next } from 'react-i18next';

import en from './en';
import pt from './pt';

export const LANGUAGES = ['pt', 'en'] as const;
export type Language = (typeof LANGUAGES)[number];

/** Any language tag, as the console speaks it. */
export function reduceLanguage(tag: string | undefined): Language {
  return tag?.toLowerCase().startsWith('en') ? 'en' : 'pt';
}

/** The locale for numbers and dates. */
export function formatLocale(language: string = i18n.language): string {
  return language.startsWith('en') ? 'en-US' : 'pt-BR';
}

const numberFormats = new Map<string, Intl.NumberFormat>();

/** `value` in the locale's number format, as "1,234,567" in English and "1.234.567" in Portuguese. */
export function formatNumber(value: number, language: string = i18n.language): string {
  const locale = formatLocale(language);
  let format = numberFormats.get(locale);
  if (!format) {
    format = new Intl.NumberFormat(locale);
    numberFormats.set(locale, format);
  }
  return format.format(value);
}

/**
 * Puts every number that a text takes, counts included, in the locale's format; the plural form
 * is still chosen by the number itself. Nothing else is formatted.
 */
const numberFormatter: FormatterModule = {
  type: 'formatter',
  init: () => {},
  add: () => {},
  addCached: () => {},
  // Anything else goes back as it came, so that a missing value is still reported as missing.
  format: (value, _format, language) =>
    typeof value === 'number' ? formatNumber(value, language) : value,
};

export function initI18n(): typeof i18n {
  if (i18n.isInitialized) return i18n;
  void i18n
    .use(LanguageDetector)
    .use(initReactI18next)
    .use(numberFormatter)
    .init({
      resources: { pt: { translation: pt }, en: { translation: en } },
      ns: ['translation'],
      defaultNS: 'translation',
      fallbackLng: 'pt',
      supportedLngs: [...LANGUAGES],
      interpolation: { escapeValue: false, alwaysFormat: true },
      returnNull: false,
      initAsync: false,
      detection: {
        order: ['localStorage', 'navigator'],
        caches: ['localStorage'],
        convertDetectedLanguage: (tag: string) => reduceLanguage(tag),
      },
    });
  return i18n;
}

export default i18n;
