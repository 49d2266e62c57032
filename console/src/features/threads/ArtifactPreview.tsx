import { ExternalLink, FileText, Link2 } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { BASE_URL } from '@/api/client';
import { artifactContentUrl } from '@/api/endpoints';
import type { Artifact } from '@/api/types';
import { dialogs } from '@/app/dialog-store';
import { HostedDialog } from '@/app/DialogHosts';
import { enumLabel } from '@/ui/enum-label';

import { webLink } from './safe-link';

const LINK_REL = 'noopener noreferrer';

function CardShape({ artifact, href }: { artifact: Artifact; href: string | null }) {
  const Icon = artifact.kind === 'LINK' ? Link2 : FileText;
  const body = (
    <>
      <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-lg bg-muted">
        <Icon className="h-4 w-4" />
      </span>
      <span className="min-w-0 flex-1">
        <span dir="auto" className="block truncate text-sm font-medium">
          {artifact.name}
        </span>
        <span className="block truncate font-mono text-xs text-muted-foreground">
          {artifact.ref}
        </span>
      </span>
      {href ? <ExternalLink className="h-4 w-4 shrink-0 text-muted-foreground" /> : null}
    </>
  );
  const shape =
    'flex w-full min-w-0 items-center gap-3 rounded-xl border bg-card px-3 py-2.5 text-left';
  if (!href) return <div className={shape}>{body}</div>;
  return (
    <a
      href={href}
      target="_blank"
      rel={LINK_REL}
      referrerPolicy="no-referrer"
      className={`${shape} hover:bg-muted/60`}
    >
      {body}
    </a>
  );
}

function ImageDialog({ artifact, src }: { artifact: Artifact; src: string }) {
  const { t } = useTranslation();
  return (
    <HostedDialog title={artifact.name} width="lg">
      <img
        src={src}
        alt={artifact.name}
        className="mx-auto max-h-[70vh] rounded-lg object-contain"
      />
      <p className="text-sm text-muted-foreground">
        {enumLabel('ArtifactKind', artifact.kind)} · {artifact.ref}
      </p>
      <a
        href={src}
        target="_blank"
        rel={LINK_REL}
        referrerPolicy="no-referrer"
        className="inline-flex items-center gap-1.5 text-sm text-info hover:underline"
      >
        <ExternalLink className="h-4 w-4" />
        {t('session.artifactOpenExternally')}
      </a>
    </HostedDialog>
  );
}

export function ArtifactPreview({ artifact, threadId }: { artifact: Artifact; threadId: string }) {
  const { t } = useTranslation();
  const [broken, setBroken] = useState(false);
  const src = artifactContentUrl(BASE_URL, threadId, artifact.artifactId);

  if (artifact.kind === 'LINK')
    return <CardShape artifact={artifact} href={webLink(artifact.ref)} />;
  if (artifact.kind === 'FILE' || broken) return <CardShape artifact={artifact} href={src} />;

  if (artifact.kind === 'IMAGE') {
    return (
      <button
        type="button"
        aria-label={t('session.artifactOpenFull', { name: artifact.name })}
        onClick={() => dialogs.overlay.show(<ImageDialog artifact={artifact} src={src} />)}
        className="block overflow-hidden rounded-xl border bg-muted"
      >
        <img
          src={src}
          alt={artifact.name}
          onError={() => setBroken(true)}
          className="max-h-80 w-auto object-contain"
        />
      </button>
    );
  }
  if (artifact.kind === 'VIDEO') {
    return (
      <video
        src={src}
        controls
        preload="metadata"
        onError={() => setBroken(true)}
        aria-label={artifact.name}
        className="max-h-80 w-full rounded-xl border bg-black"
      />
    );
  }
  return (
    <audio
      src={src}
      controls
      preload="metadata"
      onError={() => setBroken(true)}
      aria-label={artifact.name}
      className="w-full"
    />
  );
}
