export function ArtifactsTab() {
  return <div>ArtifactsTab</div>;
}
