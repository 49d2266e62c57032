import { onlineManager } from '@tanstack/react-query';
import { useEffect, useState, type ReactNode } from 'react';

import { holdSubscription } from '@/lib/subscription';
import { useService } from '@/services/ServicesProvider';
import { SupervisionToken, type SupervisionState } from '@/services/tokens';

import { ServicesSplash } from './ServicesSplash';

export const GATE_RELEASE_MS = 2000;

export function applySupervisionState(state: SupervisionState): void {
  onlineManager.setOnline(!(state.kind === 'down' && state.sidecar === 'daemon'));
}

/** Holds the screens back until the first supervision state, and pauses queries while the daemon is down. */
export function SupervisionGate({ children }: { children: ReactNode }) {
  const supervision = useService(SupervisionToken);
  const [released, setReleased] = useState(false);

  useEffect(() => {
    let live = true;
    const release = () => {
      if (live) setReleased(true);
    };
    const timer = setTimeout(release, GATE_RELEASE_MS);

    supervision.current().then((state) => {
      if (!live) return;
      applySupervisionState(state);
      release();
    }, release);
    const unsubscribe = holdSubscription(
      supervision.subscribe((state) => {
        if (live) applySupervisionState(state);
      }),
    );

    return () => {
      live = false;
      clearTimeout(timer);
      unsubscribe();
      onlineManager.setOnline(true);
    };
  }, [supervision]);

  if (!released) return <ServicesSplash />;
  return <>{children}</>;
}

/** The current supervision state and its changes, for the banner. */
export function useSupervisionState(): SupervisionState | null {
  const supervision = useService(SupervisionToken);
  const [state, setState] = useState<SupervisionState | null>(null);

  useEffect(() => {
    let live = true;
    supervision.current().then(
      (current) => live && setState(current),
      () => {},
    );
    const unsubscribe = holdSubscription(supervision.subscribe((next) => live && setState(next)));
    return () => {
      live = false;
      unsubscribe();
    };
  }, [supervision]);

  return state;
}
