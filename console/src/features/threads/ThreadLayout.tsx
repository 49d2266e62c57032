export function ThreadLayout() {
  return <div>ThreadLayout</div>;
}
