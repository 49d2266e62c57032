import { cn } from '@/lib/cn';

/** The product's mark: a bird's eye over a speech bubble. */
export function Logo({ className }: { className?: string }) {
  return (
    <svg viewBox="0 0 32 32" aria-hidden="true" className={cn('h-8 w-8', className)}>
      <rect width="32" height="32" rx="9" className="fill-primary" />
      <path
        d="M8 20.5c0-5.2 3.6-9.5 8.6-9.5 3.7 0 6.4 2.3 7.4 5.6l2 1.1-2.2.9c-.6 3.8-3.8 6.4-7.6 6.4H12l-4 2.5v-7Z"
        className="fill-primary-foreground"
      />
      <circle cx="19" cy="15.6" r="1.4" className="fill-primary" />
    </svg>
  );
}
