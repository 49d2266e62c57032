export function IssueDetail() {
  return <div>IssueDetail</div>;
}
