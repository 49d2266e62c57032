import type { Artifact, TranscriptEntry } from '@/api/types';

export type TimelineItem =
  | { type: 'entry'; key: string; at: string; entry: TranscriptEntry }
  | { type: 'artifact'; key: string; at: string; artifact: Artifact };

/** Entries and artifacts by their time texts; at equal times entries first, each in its order. */
export function mergeTimeline(entries: readonly TranscriptEntry[], artifacts: readonly Artifact[]) {
  const items: TimelineItem[] = [
    ...entries.map((entry) => ({
      type: 'entry' as const,
      key: `entry:${entry.entryId}`,
      at: entry.at,
      entry,
    })),
    ...artifacts.map((artifact) => ({
      type: 'artifact' as const,
      key: `artifact:${artifact.artifactId}`,
      at: artifact.recordedAt,
      artifact,
    })),
  ];
  // Array sorting is stable, which keeps the tie rule.
  return items.sort((a, b) => (a.at < b.at ? -1 : a.at > b.at ? 1 : 0));
}
