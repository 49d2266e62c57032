import {
  createRootRouteWithContext,
  createRoute,
  createRouter,
  lazyRouteComponent,
  Outlet,
  redirect,
} from '@tanstack/react-router';
import type { QueryClient } from '@tanstack/react-query';
import { lazy, Suspense, type ReactNode } from 'react';
import { Toaster } from 'sonner';

import { SignInCallbackListener } from '@/features/auth/SignInCallbackListener';
import { ServicesProvider } from '@/services/ServicesProvider';
import type { ServiceRegistry } from '@/services/registry';
import { RouteError } from '@/ui/page';

import { AppLayout } from './AppLayout';
import { Frame } from './FirstFrame';
import { NotFound } from './NotFound';
import { SupervisionGate } from './SupervisionGate';

export interface RouterContext {
  queryClient: QueryClient;
  registry?: ServiceRegistry;
}

const Inspectors = import.meta.env.DEV
  ? lazy(() => import('./Inspectors').then(({ Inspectors }) => ({ default: Inspectors })))
  : () => null;

function Root() {
  const { registry } = rootRoute.useRouteContext();
  return (
    <>
      <Frame>
        <ServicesProvider registry={registry}>
          <SignInCallbackListener />
          <SupervisionGate>
            <Outlet />
          </SupervisionGate>
          <Toaster position="bottom-right" richColors closeButton />
        </ServicesProvider>
      </Frame>
      <Suspense fallback={null}>
        <Inspectors />
      </Suspense>
    </>
  );
}

const rootRoute = createRootRouteWithContext<RouterContext>()({
  component: Root,
  errorComponent: () => <RouteError />,
  notFoundComponent: NotFound,
});

const indexRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: '/',
  beforeLoad: () => {
    throw redirect({ to: '/dashboard/', replace: true });
  },
});

const appRoute = createRoute({ getParentRoute: () => rootRoute, id: 'app', component: AppLayout });

/** A screen loaded on first use: `name` is the component that its module exports. */
const screen = (load: () => Promise<object>, name: string) =>
  lazyRouteComponent(load as () => Promise<Record<string, () => ReactNode>>, name);

const dashboardRoute = createRoute({
  getParentRoute: () => appRoute,
  path: 'dashboard',
  component: screen(() => import('@/features/home/HomePage'), 'HomePage'),
});

const workspacesRoute = createRoute({
  getParentRoute: () => appRoute,
  path: 'workspaces',
  component: screen(() => import('@/features/workspaces/WorkspacesSection'), 'WorkspacesSection'),
});

const issuesRoute = createRoute({
  getParentRoute: () => appRoute,
  path: 'issues',
  validateSearch: (search: Record<string, unknown>): { archived?: boolean } =>
    search.archived === true ? { archived: true } : {},
  component: screen(
    () => import('@/features/issues/IssuesOverviewSection'),
    'IssuesOverviewSection',
  ),
});

const channelsRoute = createRoute({
  getParentRoute: () => appRoute,
  path: 'channels',
  component: screen(() => import('@/features/channels/ChannelsSection'), 'ChannelsSection'),
});

const settingsRoute = createRoute({
  getParentRoute: () => appRoute,
  path: 'settings',
  component: screen(() => import('@/features/settings/SettingsPage'), 'SettingsPage'),
});

const accountRoute = createRoute({
  getParentRoute: () => appRoute,
  path: 'settings/account',
  component: screen(() => import('@/features/auth/AccountPage'), 'AccountPage'),
});

export const threadRoute = createRoute({
  getParentRoute: () => appRoute,
  path: 'threads/$threadId',
  component: screen(() => import('@/features/threads/ThreadLayout'), 'ThreadLayout'),
});

const chatRoute = createRoute({
  getParentRoute: () => threadRoute,
  path: '/',
  component: screen(() => import('@/features/threads/ChatTab'), 'ChatTab'),
});

const threadIssuesRoute = createRoute({
  getParentRoute: () => threadRoute,
  path: 'issues',
  component: screen(() => import('@/features/threads/IssuesTab'), 'IssuesTab'),
});

export const issueDetailRoute = createRoute({
  getParentRoute: () => threadRoute,
  path: 'issues/$issueId',
  component: screen(() => import('@/features/threads/IssueDetail'), 'IssueDetail'),
});

const artifactsRoute = createRoute({
  getParentRoute: () => threadRoute,
  path: 'artifacts',
  component: screen(() => import('@/features/threads/ArtifactsTab'), 'ArtifactsTab'),
});

const attachRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: 'attach',
  component: screen(() => import('@/features/attach/AttachThreadWizard'), 'AttachThreadWizard'),
});

const loginRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: 'login',
  errorComponent: () => <RouteError />,
  component: screen(() => import('@/features/auth/LoginSection'), 'LoginSection'),
});

const onboardingRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: 'onboarding',
  component: screen(() => import('@/features/onboarding/OnboardingFlow'), 'OnboardingFlow'),
});

const styleguideRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: 'styleguide',
  component: screen(() => import('@/features/styleguide/StyleguidePage'), 'StyleguidePage'),
});

const routeTree = rootRoute.addChildren([
  indexRoute,
  appRoute.addChildren([
    dashboardRoute,
    workspacesRoute,
    issuesRoute,
    channelsRoute,
    settingsRoute,
    accountRoute,
    threadRoute.addChildren([chatRoute, threadIssuesRoute, issueDetailRoute, artifactsRoute]),
  ]),
  attachRoute,
  loginRoute,
  onboardingRoute,
  styleguideRoute,
]);

export function newRouter(context: RouterContext) {
  return createRouter({
    routeTree,
    context,
    trailingSlash: 'always',
    defaultPreload: 'intent',
    defaultPreloadStaleTime: 0,
    scrollRestoration: true,
    defaultPendingMs: 300,
  });
}

declare module '@tanstack/react-router' {
  interface Register {
    router: ReturnType<typeof newRouter>;
  }
}
