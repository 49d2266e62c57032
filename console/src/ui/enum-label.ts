import i18n from '@/i18n';
import { ENUMERATIONS, type EnumName } from '@/api/types';

/** The value's label in the current language, or the value itself when there is none. */
export function enumLabel(enumeration: EnumName, value: string): string {
  const key = `enums.${enumeration}.${value}`;
  return i18n.exists(key) ? i18n.t(key) : value;
}

export function isEnumValue<N extends EnumName>(
  enumeration: N,
  value: unknown,
): value is (typeof ENUMERATIONS)[N][number] {
  return (ENUMERATIONS[enumeration] as readonly unknown[]).includes(value);
}
