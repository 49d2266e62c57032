import { useQuery } from '@tanstack/react-query';
import { getRouteApi } from '@tanstack/react-router';
import { FileAudio, FileImage, FileVideo, Package } from 'lucide-react';
import { useTranslation } from 'react-i18next';

import { queries } from '@/api/endpoints';
import type { Artifact } from '@/api/types';
import { FirstLoad } from '@/ui/FirstLoad';
import { enumLabel } from '@/ui/enum-label';
import { Card, EmptyState } from '@/ui/primitives';

import { ArtifactPreview } from './ArtifactPreview';

const route = getRouteApi('/app/threads/$threadId/artifacts');
const MEDIA_GLYPHS = { IMAGE: FileImage, AUDIO: FileAudio, VIDEO: FileVideo } as const;

function kindLine(artifact: Artifact): string {
  const label = enumLabel('ArtifactKind', artifact.kind);
  return artifact.meta ? `${label} · ${artifact.meta}` : label;
}

export function ArtifactsTab() {
  const { t } = useTranslation();
  const { threadId } = route.useParams();
  const artifacts = useQuery(queries.artifacts(threadId));

  return (
    <div className="min-h-0 flex-1 overflow-y-auto px-8 py-6">
      {!artifacts.data ? (
        <FirstLoad query={artifacts} rows={3} />
      ) : artifacts.data.artifacts.length === 0 ? (
        <EmptyState
          icon={<Package />}
          title={t('session.artifactsEmptyTitle')}
          description={t('session.artifactsEmptyDescription')}
        />
      ) : (
        <ul className="grid gap-4 md:grid-cols-2">
          {artifacts.data.artifacts.map((artifact) => {
            const Glyph =
              artifact.kind in MEDIA_GLYPHS
                ? MEDIA_GLYPHS[artifact.kind as keyof typeof MEDIA_GLYPHS]
                : null;
            return (
              <li key={artifact.artifactId}>
                <Card padded={false} className="space-y-3 p-4">
                  <ArtifactPreview artifact={artifact} threadId={threadId} />
                  {Glyph ? (
                    <div className="flex items-center gap-2 text-sm">
                      <Glyph className="h-4 w-4 shrink-0 text-muted-foreground" />
                      <span dir="auto" className="min-w-0 flex-1 truncate font-medium">
                        {artifact.name}
                      </span>
                      <span className="shrink-0 text-xs text-muted-foreground">
                        {kindLine(artifact)}
                      </span>
                    </div>
                  ) : (
                    <p className="text-xs text-muted-foreground">{kindLine(artifact)}</p>
                  )}
                </Card>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
