// One thin caller per endpoint. Reads are cached queries keyed by their path template and
// parameters; writes are plain functions that the screens wrap as mutations.

import { queryOptions } from '@tanstack/react-query';

import { apiRequest, CLOUD_URL, type ApiRequest } from './client';
import type {
  Account,
  AgentModelId,
  AgentProvider,
  Artifact,
  AttachWizard,
  BufferSize,
  Chat,
  ConnectAnswer,
  GatewayChannel,
  HomeDashboard,
  IssueDetail,
  IssueList,
  LoopSchedule,
  Loops,
  MentionGate,
  SetupChecklist,
  Stop,
  StopResolution,
  TerminalProvider,
  ThreadSettings,
  UiSettings,
  Workspace,
} from './types';
import type { AttachRequest } from './schemas';

async function call<T>(request: ApiRequest): Promise<T> {
  return (await apiRequest<T>(request)).data;
}

function fill(template: string, params: Record<string, string>): string {
  return template.replace(/:(\w+)/g, (_, name: string) => encodeURIComponent(params[name] ?? ''));
}

/** Reads on their way out of the cache (see `forgetThread`): none is fetched again. */
export const droppedReads = new WeakSet<object>();

/**
 * A cached read of `template`; `path` holds its path parameters, `query` its query. A read in
 * `droppedReads` is not fetched again.
 */
function read<T>(
  template: string,
  path: Record<string, string> = {},
  query?: Record<string, unknown>,
  client?: ApiRequest['client'],
) {
  return queryOptions({
    queryKey: [template, { ...path, ...query }] as const,
    queryFn: ({ signal }) =>
      call<T>({ url: fill(template, path), params: query, signal, ...(client ? { client } : {}) }),
    enabled: (cached) => !droppedReads.has(cached),
  });
}

export const HOME = '/v1/ui/home';
export const SETUP_CHECKLIST = '/v1/ui/setup-checklist';
export const ATTACH_WIZARD = '/v1/ui/attach-thread-wizard';
export const WORKSPACES = '/v1/workspaces';
export const ISSUES = '/v1/issues';
export const ISSUE = '/v1/issues/:issueId';
export const CHAT = '/v1/threads/:threadId/chat';
export const NEEDS_YOU = '/v1/threads/:threadId/needs-you';
export const THREAD_ISSUES = '/v1/threads/:threadId/issues';
export const ARTIFACTS = '/v1/threads/:threadId/artifacts';
export const THREAD_SETTINGS = '/v1/threads/:threadId/settings';
export const LOOPS = '/v1/threads/:threadId/loops';
export const PROVIDERS = '/v1/terminal/providers';
export const UI_SETTINGS = '/v1/ui/settings';
export const ACCOUNT = '/v1/ui/account';
export const GATEWAY_CHANNEL = '/channel/channels/:id';
export const GATEWAY_RESOLVE = '/channel/channels/resolve';

export const queries = {
  home: () => read<HomeDashboard>(HOME),
  setupChecklist: () => read<SetupChecklist>(SETUP_CHECKLIST),
  attachWizard: (search: string) =>
    read<AttachWizard>(ATTACH_WIZARD, {}, search ? { search } : undefined),
  workspaces: () => read<{ workspaces: Workspace[] }>(WORKSPACES),
  issues: (includeArchived: boolean) => read<IssueList>(ISSUES, {}, { includeArchived }),
  issue: (issueId: string) => read<IssueDetail>(ISSUE, { issueId }),
  chat: (threadId: string) => read<Chat>(CHAT, { threadId }),
  needsYou: (threadId: string) => read<{ stops: Stop[] }>(NEEDS_YOU, { threadId }),
  threadIssues: (threadId: string) => read<IssueList>(THREAD_ISSUES, { threadId }),
  artifacts: (threadId: string) => read<{ artifacts: Artifact[] }>(ARTIFACTS, { threadId }),
  threadSettings: (threadId: string) => read<ThreadSettings>(THREAD_SETTINGS, { threadId }),
  loops: (threadId: string) => read<Loops>(LOOPS, { threadId }),
  providers: () => read<{ providers: TerminalProvider[] }>(PROVIDERS),
  uiSettings: () => read<UiSettings>(UI_SETTINGS),
  account: () => read<Account>(ACCOUNT),
  gatewayResolve: () =>
    read<GatewayChannel>(GATEWAY_RESOLVE, {}, { platform: 'WHATSAPP' }, 'gateway'),
};

/** The key prefix that marks every cached answer of one template stale. */
export function keyOf(template: string, params?: Record<string, string>): readonly unknown[] {
  return params ? [template, params] : [template];
}

const post = (url: string, data?: unknown) => call<void>({ url, method: 'POST', data });
const put = (url: string, data: unknown) => call<void>({ url, method: 'PUT', data });
const remove = (url: string) => call<void>({ url, method: 'DELETE' });

export const commands = {
  addWorkspace: (path: string) => post(WORKSPACES, { path }),
  archiveIssue: (issueId: string) => post(`/v1/issues/${issueId}/archive`),
  steerIssue: (issueId: string, text: string) => post(`/v1/issues/${issueId}/steer`, { text }),
  attachThread: (request: AttachRequest) =>
    call<{ threadId: string }>({ url: '/v1/threads', method: 'POST', data: request }),
  deleteThread: (threadId: string) => remove(`/v1/threads/${threadId}`),
  steer: (threadId: string, text: string) => post(`/v1/threads/${threadId}/steer`, { text }),
  direct: (threadId: string, text: string) => post(`/v1/threads/${threadId}/direct`, { text }),
  pause: (threadId: string) => post(`/v1/threads/${threadId}/pause`),
  resume: (threadId: string) => post(`/v1/threads/${threadId}/resume`),
  setMentionGate: (threadId: string, mentionGate: MentionGate) =>
    put(`/v1/threads/${threadId}/mention-gate`, { mentionGate }),
  setModel: (threadId: string, provider: AgentProvider, model: AgentModelId) =>
    put(`/v1/threads/${threadId}/model`, { provider, model }),
  setCanInvoke: (threadId: string, participantId: string, canInvoke: boolean) =>
    put(`/v1/threads/${threadId}/participants/${participantId}`, { canInvoke }),
  setBuffer: (threadId: string, bufferSize: BufferSize) =>
    put(`/v1/threads/${threadId}/buffer`, { bufferSize }),
  setPrompt: (threadId: string, customPrompt: string) =>
    put(`/v1/threads/${threadId}/prompt`, { customPrompt }),
  addLoop: (threadId: string, loop: { prompt: string; schedule: LoopSchedule }) =>
    post(`/v1/threads/${threadId}/loops`, loop),
  editLoop: (threadId: string, loopId: string, loop: { prompt: string; schedule: LoopSchedule }) =>
    put(`/v1/threads/${threadId}/loops/${loopId}`, loop),
  enableLoop: (threadId: string, loopId: string, enabled: boolean) =>
    put(`/v1/threads/${threadId}/loops/${loopId}/enabled`, { enabled }),
  deleteLoop: (threadId: string, loopId: string) =>
    remove(`/v1/threads/${threadId}/loops/${loopId}`),
  resolveStop: (stopId: string, resolution: StopResolution) =>
    post(`/v1/stops/${stopId}/resolve`, { resolution }),
  rescanProviders: () =>
    call<{ providers: TerminalProvider[] }>({ url: PROVIDERS, params: { refresh: true } }),
  handCloudToken: (token: string) => post('/v1/session/cloud-token', { token }),
  exchangeDeviceCode: (code: string) =>
    call<{ token: string }>({
      url: '/v1/cloud/devices/exchange',
      method: 'POST',
      data: { code },
      baseUrl: CLOUD_URL,
    }),
  revokeDevice: (token: string) =>
    call<void>({
      url: '/v1/cloud/devices/revoke',
      method: 'POST',
      baseUrl: CLOUD_URL,
      headers: { Authorization: `Bearer ${token}` },
    }),
  connectChannel: (id: string) =>
    call<ConnectAnswer>({
      url: `/channel/channels/${id}/connect`,
      method: 'POST',
      client: 'gateway',
    }),
  getChannel: (id: string, timeout?: number) =>
    call<GatewayChannel>({ url: `/channel/channels/${id}`, client: 'gateway', timeout }),
};

/** Where an artifact's bytes are served. */
export function artifactContentUrl(base: string, threadId: string, artifactId: string): string {
  return `${base}/v1/threads/${threadId}/artifacts/${artifactId}/content`;
}
