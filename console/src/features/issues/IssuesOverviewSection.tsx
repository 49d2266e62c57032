export function IssuesOverviewSection() {
  return <div>IssuesOverviewSection</div>;
}
