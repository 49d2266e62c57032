import * as DialogPrimitive from '@radix-ui/react-dialog';
import { X } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { cn } from '@/lib/cn';

import { Button } from './button';

const WIDTHS = { md: 'max-w-lg', lg: 'max-w-3xl', xl: 'max-w-4xl' } as const;

/**
 * A modal surface; `layer` puts a confirmation above the dialog that asked for it, and `banner`
 * shows between the heading and the content.
 */
export function DialogSurface({
  open,
  onOpenChange,
  title,
  description,
  banner,
  children,
  className,
  layer = 0,
  width = 'md',
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  banner?: ReactNode;
  children?: ReactNode;
  className?: string;
  layer?: number;
  width?: keyof typeof WIDTHS;
}) {
  const { t } = useTranslation();
  const z = layer > 0 ? 'z-[60]' : 'z-50';
  return (
    <DialogPrimitive.Root open={open} onOpenChange={onOpenChange}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className={cn('fixed inset-0 animate-fade-in bg-black/40', z)} />
        <DialogPrimitive.Content
          className={cn(
            'fixed left-1/2 top-1/2 flex max-h-[calc(100vh-2rem)] w-[calc(100vw-2rem)] -translate-x-1/2 -translate-y-1/2 flex-col gap-4 rounded-xl border bg-card p-6 text-card-foreground shadow-xl animate-fade-in',
            z,
            WIDTHS[width],
            className,
          )}
        >
          <div className="space-y-1 pr-8">
            <DialogPrimitive.Title className="text-lg font-semibold leading-tight">
              {title}
            </DialogPrimitive.Title>
            {description ? (
              <DialogPrimitive.Description className="text-sm text-muted-foreground">
                {description}
              </DialogPrimitive.Description>
            ) : (
              <DialogPrimitive.Description className="sr-only">{title}</DialogPrimitive.Description>
            )}
          </div>
          {banner}
          {children}
          <DialogPrimitive.Close asChild>
            <Button
              variant="ghost"
              size="icon-sm"
              className="absolute right-4 top-4"
              aria-label={t('common.close')}
            >
              <X />
            </Button>
          </DialogPrimitive.Close>
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}

export function DialogFooter({ children }: { children: ReactNode }) {
  return <div className="flex flex-wrap justify-end gap-2 pt-2">{children}</div>;
}
