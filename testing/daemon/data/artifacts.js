// One artifact of each kind, with content that a browser can really show or play.

import { readFileSync } from 'node:fs';

import { newArtifact, timeText } from './records.js';

function file(name, contentType) {
  const bytes = readFileSync(new URL(`./files/${name}`, import.meta.url));
  return { name, ref: `artifacts/${name}`, content: { contentType, bytes } };
}

export function storefrontArtifacts(issueId) {
  const preview = { name: 'Cart preview', ref: 'https://preview.example.com/cart' };
  return [
    { kind: 'IMAGE', meta: '960 × 540', ...file('cart-banner.svg', 'image/svg+xml') },
    { kind: 'VIDEO', meta: '2 s', ...file('walkthrough.webm', 'video/webm') },
    { kind: 'AUDIO', meta: '2 s', ...file('chime.ogg', 'audio/ogg') },
    { kind: 'FILE', ...file('changes.txt', 'text/plain; charset=utf-8') },
    { kind: 'LINK', meta: 'expires in 7 days', ...preview },
  ].map((fields, index) => newArtifact({ issueId, recordedAt: timeText(71 - index), ...fields }));
}
