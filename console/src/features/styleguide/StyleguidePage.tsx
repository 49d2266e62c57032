export function StyleguidePage() {
  return <div>StyleguidePage</div>;
}
