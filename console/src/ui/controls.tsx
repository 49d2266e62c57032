// Switch, enumeration select and toggle group, on the headless kit.

import * as SelectPrimitive from '@radix-ui/react-select';
import * as SwitchPrimitive from '@radix-ui/react-switch';
import * as ToggleGroupPrimitive from '@radix-ui/react-toggle-group';
import { Check, ChevronDown } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import type { EnumName } from '@/api/types';
import { cn } from '@/lib/cn';

import { enumLabel } from './enum-label';

export function Switch({
  checked,
  onCheckedChange,
  disabled,
  id,
  label,
}: {
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  disabled?: boolean;
  id?: string;
  /** The accessible name when no visible label names the switch. */
  label?: string;
}) {
  return (
    <SwitchPrimitive.Root
      id={id}
      checked={checked}
      onCheckedChange={onCheckedChange}
      disabled={disabled}
      aria-label={label}
      className="peer inline-flex h-6 w-11 shrink-0 cursor-pointer items-center rounded-full border-2 border-transparent bg-input transition-colors disabled:cursor-not-allowed disabled:opacity-50 data-[state=checked]:bg-success"
    >
      <SwitchPrimitive.Thumb className="pointer-events-none block h-5 w-5 rounded-full bg-background shadow transition-transform data-[state=checked]:translate-x-5 data-[state=unchecked]:translate-x-0" />
    </SwitchPrimitive.Root>
  );
}

/** A select over values of one enumeration, labelled from the catalogue. */
export function EnumSelect<V extends string>({
  enumeration,
  values,
  value,
  onValueChange,
  disabled,
  label,
  id,
}: {
  enumeration: EnumName;
  values: readonly V[];
  value: V;
  onValueChange: (value: V) => void;
  disabled?: boolean;
  label: string;
  id?: string;
}) {
  useTranslation();
  return (
    <SelectPrimitive.Root
      value={value}
      onValueChange={(next) => onValueChange(next as V)}
      disabled={disabled}
    >
      <SelectPrimitive.Trigger
        id={id}
        aria-label={label}
        className="inline-flex h-9 min-w-36 items-center justify-between gap-2 rounded-lg border border-input bg-background px-3 text-sm disabled:opacity-50"
      >
        <SelectPrimitive.Value />
        <SelectPrimitive.Icon>
          <ChevronDown className="h-4 w-4 text-muted-foreground" />
        </SelectPrimitive.Icon>
      </SelectPrimitive.Trigger>
      <SelectPrimitive.Portal>
        <SelectPrimitive.Content
          position="popper"
          sideOffset={4}
          className="z-[70] min-w-[var(--radix-select-trigger-width)] overflow-hidden rounded-lg border bg-card p-1 text-card-foreground shadow-lg"
        >
          <SelectPrimitive.Viewport>
            {values.map((option) => (
              <SelectPrimitive.Item
                key={option}
                value={option}
                className="relative flex cursor-pointer select-none items-center rounded-md py-1.5 pl-8 pr-3 text-sm outline-none data-[highlighted]:bg-muted"
              >
                <SelectPrimitive.ItemIndicator className="absolute left-2">
                  <Check className="h-4 w-4" />
                </SelectPrimitive.ItemIndicator>
                <SelectPrimitive.ItemText>
                  {enumLabel(enumeration, option)}
                </SelectPrimitive.ItemText>
              </SelectPrimitive.Item>
            ))}
          </SelectPrimitive.Viewport>
        </SelectPrimitive.Content>
      </SelectPrimitive.Portal>
    </SelectPrimitive.Root>
  );
}

const TOGGLE_ITEM =
  'inline-flex h-8 items-center justify-center rounded-full border border-input px-3 text-sm font-medium transition-colors hover:bg-muted disabled:opacity-50 data-[state=on]:border-primary data-[state=on]:bg-primary data-[state=on]:text-primary-foreground';

export function ToggleChoice<V extends string>({
  value,
  options,
  onValueChange,
  label,
  disabled,
}: {
  value: V;
  options: readonly { value: V; label: ReactNode }[];
  onValueChange: (value: V) => void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <ToggleGroupPrimitive.Root
      type="single"
      value={value}
      onValueChange={(next) => {
        if (next) onValueChange(next as V);
      }}
      aria-label={label}
      disabled={disabled}
      className="flex flex-wrap gap-2"
    >
      {options.map((option) => (
        <ToggleGroupPrimitive.Item key={option.value} value={option.value} className={TOGGLE_ITEM}>
          {option.label}
        </ToggleGroupPrimitive.Item>
      ))}
    </ToggleGroupPrimitive.Root>
  );
}

export function ToggleMany<V extends string>({
  value,
  options,
  onValueChange,
  label,
}: {
  value: readonly V[];
  options: readonly { value: V; label: ReactNode }[];
  onValueChange: (value: V[]) => void;
  label: string;
}) {
  return (
    <ToggleGroupPrimitive.Root
      type="multiple"
      value={[...value]}
      onValueChange={(next) => onValueChange(next as V[])}
      aria-label={label}
      className="flex flex-wrap gap-2"
    >
      {options.map((option) => (
        <ToggleGroupPrimitive.Item
          key={option.value}
          value={option.value}
          className={cn(TOGGLE_ITEM, 'px-2.5')}
        >
          {option.label}
        </ToggleGroupPrimitive.Item>
      ))}
    </ToggleGroupPrimitive.Root>
  );
}
