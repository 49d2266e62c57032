// The daemon's records, with the fields that the console reads. Answers may carry more.

export const THREAD_STATUSES = ['RUNNING', 'IDLE', 'NEEDS_ATTENTION', 'PAUSED'] as const;
export const ISSUE_STATUSES = ['NEEDS_INPUT', 'WORKING', 'COMPLETED'] as const;
export const STOP_KINDS = [
  'SERVER_ERROR',
  'BLOCKED_BY_CLASSIFICATION',
  'HUMAN_REQUESTED',
  'APPROVAL_NEEDED',
  'AUTH_REQUIRED',
] as const;
export const STOP_RESOLUTIONS = [
  'RETRY',
  'REVIEW_AND_SEND',
  'TAKE_OVER',
  'APPROVE',
  'DENY',
] as const;
export const TRANSCRIPT_KINDS = ['CONTACT', 'SYSTEM', 'DIRECT', 'WHISPER', 'ACTION'] as const;
export const COMPOSER_MODES = ['STEER', 'DIRECT'] as const;
export const ARTIFACT_KINDS = ['IMAGE', 'AUDIO', 'VIDEO', 'FILE', 'LINK'] as const;
export const WORKSPACE_BADGES = ['GIT', 'CLAUDE_PROJECT'] as const;
export const AGENT_PROVIDERS = ['CLAUDE_CODE', 'CODEX', 'OPENCODE'] as const;
export const PROVIDER_STATUSES = ['DETECTED', 'NOT_INSTALLED'] as const;
export const AGENT_MODEL_IDS = ['DEFAULT', 'SONNET', 'OPUS', 'HAIKU'] as const;
export const BUFFER_SIZES = ['25', '50', '100', '200'] as const;
export const DAYS_OF_WEEK = [
  'MONDAY',
  'TUESDAY',
  'WEDNESDAY',
  'THURSDAY',
  'FRIDAY',
  'SATURDAY',
  'SUNDAY',
] as const;
export const LOOP_SCHEDULE_KINDS = ['DAILY', 'INTERVAL'] as const;
export const CHANNEL_KINDS = ['WHATSAPP', 'INTERNAL'] as const;
export const CHANNEL_STATUSES = [
  'CREATED',
  'CONNECTING',
  'CONNECTED',
  'DISCONNECTED',
  'DELETED',
] as const;
export const CONTACT_KINDS = ['USER', 'GROUP', 'BROADCAST'] as const;

export type ThreadStatus = (typeof THREAD_STATUSES)[number];
export type IssueStatus = (typeof ISSUE_STATUSES)[number];
export type StopKind = (typeof STOP_KINDS)[number];
export type StopResolution = (typeof STOP_RESOLUTIONS)[number];
export type TranscriptKind = (typeof TRANSCRIPT_KINDS)[number];
export type ComposerMode = (typeof COMPOSER_MODES)[number];
export type ArtifactKind = (typeof ARTIFACT_KINDS)[number];
export type WorkspaceBadge = (typeof WORKSPACE_BADGES)[number];
export type AgentProvider = (typeof AGENT_PROVIDERS)[number];
export type ProviderStatus = (typeof PROVIDER_STATUSES)[number];
export type AgentModelId = (typeof AGENT_MODEL_IDS)[number];
export type BufferSize = (typeof BUFFER_SIZES)[number];
export type DayOfWeek = (typeof DAYS_OF_WEEK)[number];
export type LoopScheduleKind = (typeof LOOP_SCHEDULE_KINDS)[number];
export type ChannelKind = (typeof CHANNEL_KINDS)[number];
export type ChannelStatus = (typeof CHANNEL_STATUSES)[number];
export type ContactKind = (typeof CONTACT_KINDS)[number];

/** The enumerations whose values have labels under "enums.". */
export const ENUMERATIONS = {
  ThreadStatus: THREAD_STATUSES,
  IssueStatus: ISSUE_STATUSES,
  StopKind: STOP_KINDS,
  StopResolution: STOP_RESOLUTIONS,
  TranscriptKind: TRANSCRIPT_KINDS,
  ArtifactKind: ARTIFACT_KINDS,
  WorkspaceBadge: WORKSPACE_BADGES,
  ProviderStatus: PROVIDER_STATUSES,
  AgentModelId: AGENT_MODEL_IDS,
  DayOfWeek: DAYS_OF_WEEK,
  LoopScheduleKind: LOOP_SCHEDULE_KINDS,
  ChannelKind: CHANNEL_KINDS,
  ChannelStatus: CHANNEL_STATUSES,
  ContactKind: CONTACT_KINDS,
} as const;
export type EnumName = keyof typeof ENUMERATIONS;

export interface ThreadSummary {
  threadId: string;
  displayName: string;
  channelKind: ChannelKind;
  workspacePath: string;
  providers: AgentProvider[];
  status: ThreadStatus;
  lastActivity: string;
}

export interface HomeDashboard {
  agentsRunningNow: number;
  needsYou?: { threadId: string; threadDisplayName: string; stopKinds: StopKind[] };
  threads: ThreadSummary[];
  activeSessions: ThreadSummary[];
  latestActivity: { kind: TranscriptKind; subtitle: string; threadId: string; at: string }[];
  today: { issuesOpened: number; issuesClosed: number; medianResponseSeconds: number };
  channels: { kind: ChannelKind; status: ChannelStatus }[];
}

export interface SetupChecklist {
  channelDone: boolean;
  workspaceDone: boolean;
  threadDone: boolean;
}

export interface WizardContact {
  channelId: string;
  externalId: string;
  displayName: string;
  kind: ContactKind;
  alreadyAttached: boolean;
}

export interface AttachWizard {
  noChannelConnected: boolean;
  channels: { channelId: string; kind: ChannelKind }[];
  contacts: WizardContact[];
  workspaces: { workspaceId: string; path: string; badges: WorkspaceBadge[] }[];
  providers: {
    provider: AgentProvider;
    status: ProviderStatus;
    available: boolean;
    comingSoon: boolean;
  }[];
}

export interface IssueItem {
  issueId: string;
  key: string;
  title: string;
  status: IssueStatus;
  meta?: string;
  threadId?: string;
  threadDisplayName?: string;
}

export interface IssueList {
  statsLine: { awaitingInput: number; working: number; completed: number; archived?: number };
  groups: { status: IssueStatus; items: IssueItem[] }[];
  archived: IssueItem[];
}

export interface IssueDetail {
  issue: { key: string; title: string; status: IssueStatus; meta?: string };
  terminalLog: { at: string; line: string }[];
  routedMessages: { entryId: string; kind: TranscriptKind; text: string; at: string }[];
}

export type MentionGate = { enabled: false } | { enabled: true; tag: string };

export interface TranscriptEntry {
  entryId: string;
  kind: TranscriptKind;
  text: string;
  at: string;
  issueId?: string;
  provider?: AgentProvider;
}

export interface Chat {
  thread: ThreadSummary;
  paused: boolean;
  mentionGate: MentionGate;
  transcript: TranscriptEntry[];
  composerMode: ComposerMode;
}

export interface Stop {
  stopId: string;
  kind: StopKind;
  title: string;
  detail: string;
  raisedAt: string;
  availableResolutions: StopResolution[];
}

export interface Artifact {
  artifactId: string;
  issueId?: string;
  kind: ArtifactKind;
  name: string;
  ref: string;
  meta: string;
  recordedAt: string;
}

export interface ThreadSettings {
  mentionGate: MentionGate;
  participants: { participantId: string; name: string; source: string; canInvoke: boolean }[];
  bufferSize: BufferSize;
  customPrompt: string;
  customPromptMaxLength: number;
  providers: {
    provider: AgentProvider;
    comingSoon: boolean;
    model: AgentModelId;
    models: AgentModelId[];
  }[];
}

export type LoopSchedule =
  | { kind: 'DAILY'; timeOfDay: string; weekdays: DayOfWeek[]; timezone: string }
  | { kind: 'INTERVAL'; everyMinutes: number };

export interface Loop {
  loopId: string;
  prompt: string;
  schedule: LoopSchedule;
  enabled: boolean;
  nextRunAt?: string;
  lastFiredAt?: string;
}

export interface Loops {
  loops: Loop[];
  promptMaxLength: number;
  minIntervalMinutes: number;
  maxIntervalMinutes: number;
}

export interface Workspace {
  workspaceId: string;
  path: string;
  badges: WorkspaceBadge[];
  threadCount: number;
}

export interface UiSettings {
  general: { dataDir: string };
  appVersion: string;
}

export interface TerminalProvider {
  name: AgentProvider;
  status: ProviderStatus;
  binaryPath?: string;
  version?: string;
  comingSoon: boolean;
}

export interface Account {
  security: {
    hasPassword: boolean;
    lastPasswordChangeAt: string | null;
    twoFactorEnabled: boolean;
  };
}

export interface ServerEvent<P = Record<string, unknown>> {
  name: string;
  payload: P;
  ownerId?: string;
}

export type TerminalFrame =
  | {
      name: 'browser.terminal_output_appended';
      issueId: string;
      line: string;
      at: string;
      stream: 'stdout' | 'stderr';
    }
  | {
      name: 'browser.terminal_action_detected';
      issueId: string;
      tool: string;
      input: string;
      at: string;
    };

/** The gateway's channel routes, relayed by the daemon. */
export interface GatewayChannel {
  id: string;
  status: ChannelStatus;
}

export interface ConnectAnswer {
  id: string;
  state: string;
  qrCode?: string;
}
