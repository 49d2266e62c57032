import { inDesktop } from '@/services/ServicesProvider';

/** The window's title bar: a drag region, with room for the window's own buttons in the shell. */
export function AppChrome() {
  const side = inDesktop() ? 'w-[78px]' : 'w-3';
  return (
    <div
      data-ostrel-drag-region=""
      className="grid h-8 shrink-0 select-none grid-cols-[auto_1fr_auto] items-center border-b bg-background"
    >
      <div className={`pointer-events-none ${side}`} />
      <span className="pointer-events-none text-center text-xs font-medium tracking-wide text-muted-foreground">
        ostrel
      </span>
      <div className={`pointer-events-none ${side}`} />
    </div>
  );
}
