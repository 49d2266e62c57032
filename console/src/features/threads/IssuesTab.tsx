export function IssuesTab() {
  return <div>IssuesTab</div>;
}
