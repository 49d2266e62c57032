import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';

import { ServicesSplash } from '@/app/ServicesSplash';

import { ServiceRegistry } from './registry';
import type { Token } from './tokens';

const RegistryContext = createContext<ServiceRegistry | null>(null);

/** Whether the page runs in the shell's web view. */
export function inDesktop(): boolean {
  return typeof window !== 'undefined' && window.__OSTREL__ !== undefined;
}

async function loadEnvironment(): Promise<ServiceRegistry> {
  const bridge = window.__OSTREL__;
  if (bridge) {
    const { desktopBindings } = await import('./desktop');
    return new ServiceRegistry().load(desktopBindings(bridge));
  }
  const { browserBindings } = await import('./browser');
  return new ServiceRegistry().load(browserBindings());
}

/** Gives the screens a registry: the one handed in, else the environment's own. */
export function ServicesProvider({
  registry,
  children,
}: {
  registry?: ServiceRegistry;
  children: ReactNode;
}) {
  const [loaded, setLoaded] = useState<ServiceRegistry | null>(registry ?? null);

  useEffect(() => {
    if (registry) return;
    let live = true;
    void loadEnvironment().then((environment) => {
      if (live) setLoaded(environment);
    });
    return () => {
      live = false;
    };
  }, [registry]);

  if (!loaded) return <ServicesSplash />;
  return <RegistryContext.Provider value={loaded}>{children}</RegistryContext.Provider>;
}

export function useService<T>(token: Token<T>): T {
  const registry = useContext(RegistryContext);
  if (!registry) {
    throw new Error(
      `useService("${token.name}") outside ServicesProvider: mount the provider at the composition root`,
    );
  }
  return registry.resolve(token);
}
