export function WorkspacesSection() {
  return <div>WorkspacesSection</div>;
}
