export function ChatTab() {
  return <div>ChatTab</div>;
}
