// The message catalogue: bundled (the shell's own scheme cannot be fetched), one namespace, the
// language from local storage, then the browser's preferences, reduced to "pt" or "en".

import i18n from 'i18next';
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

export function initI18n(): typeof i18n {
  if (i18n.isInitialized) return i18n;
  void i18n
    .use(LanguageDetector)
    .use(initReactI18next)
    .init({
      resources: { pt: { translation: pt }, en: { translation: en } },
      ns: ['translation'],
      defaultNS: 'translation',
      fallbackLng: 'pt',
      supportedLngs: [...LANGUAGES],
      interpolation: { escapeValue: false },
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
