import { formatLocale } from '@/i18n';

/** The median response as seconds below 90, minutes below 5400, hours beyond; no decimals. */
export function formatMedianResponse(seconds: unknown, language: string): string {
  const value =
    typeof seconds === 'number' && Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  const [amount, unit] =
    value < 90 ? [value, 'second'] : value < 5400 ? [value / 60, 'minute'] : [value / 3600, 'hour'];
  return new Intl.NumberFormat(formatLocale(language), {
    style: 'unit',
    unit,
    unitDisplay: 'short',
    maximumFractionDigits: 0,
  }).format(amount);
}

/** The greeting key for the hour of day. */
export function greetingKey(
  hour: number,
): 'time.goodMorning' | 'time.goodAfternoon' | 'time.goodEvening' {
  if (hour < 12) return 'time.goodMorning';
  if (hour < 18) return 'time.goodAfternoon';
  return 'time.goodEvening';
}
