/** What stands while the services are not known yet: the background colour, nothing else. */
export function ServicesSplash() {
  return <div className="h-full w-full bg-background" aria-busy="true" />;
}
