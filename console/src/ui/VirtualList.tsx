import { useVirtualizer } from '@tanstack/react-virtual';
import { useEffect, useLayoutEffect, useRef, type ReactNode } from 'react';

import { cn } from '@/lib/cn';

export interface VirtualListProps<T> {
  items: readonly T[];
  itemKey: (item: T, index: number) => string;
  renderItem: (item: T, index: number) => ReactNode;
  estimateSize?: number;
  overscan?: number;
  /** How close to the end, in pixels, still counts as following the end. */
  stickToEndThreshold?: number;
  className?: string;
  /** Accessible name of the scrolling region. */
  label?: string;
}

/**
 * Draws only the rows in view plus `overscan` on each side, measuring each as it is drawn. It
 * follows the end as items arrive until the user scrolls up past where it last scrolled to.
 */
export function VirtualList<T>({
  items,
  itemKey,
  renderItem,
  estimateSize = 96,
  overscan = 8,
  stickToEndThreshold = 32,
  className,
  label,
}: VirtualListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const lastAutoScroll = useRef(0);

  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => estimateSize,
    overscan,
    getItemKey: (index) => itemKey(items[index] as T, index),
  });

  useEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const onScroll = () => {
      const fromEnd = element.scrollHeight - element.scrollTop - element.clientHeight;
      if (fromEnd <= stickToEndThreshold) following.current = true;
      else if (element.scrollTop < lastAutoScroll.current - 1) following.current = false;
    };
    element.addEventListener('scroll', onScroll, { passive: true });
    return () => element.removeEventListener('scroll', onScroll);
  }, [stickToEndThreshold]);

  useLayoutEffect(() => {
    if (!following.current || items.length === 0) return;
    virtualizer.scrollToIndex(items.length - 1, { align: 'end' });
    const element = scroller.current;
    if (element) lastAutoScroll.current = element.scrollHeight - element.clientHeight;
  }, [items.length, virtualizer]);

  return (
    <div
      ref={scroller}
      role="region"
      aria-label={label}
      tabIndex={0}
      className={cn('overflow-auto', className)}
    >
      <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((row) => (
          <div
            key={row.key}
            data-index={row.index}
            ref={virtualizer.measureElement}
            className="absolute left-0 top-0 w-full"
            style={{ transform: `translateY(${row.start}px)` }}
          >
            {renderItem(items[row.index] as T, row.index)}
          </div>
        ))}
      </div>
    </div>
  );
}
