/*
 * Lists the values of each shared enumeration and joins them with their names in one table, which
 * callers read through a span. Each array holds views of string literals, either through the
 * constants of the header or written here directly, and the table refers to the arrays without
 * copying them. Everything is constant and has static storage, so there is nothing to initialise
 * at run time, no lock to take and no order of calls to keep.
 */
#include "contracts/wire/enums.h"

namespace ostrel::wire {
namespace {

// The arrays use the header's constants where it has them, so a changed spelling reaches the code
// and the documents together. A new constant, though, must be added to its array by hand: nothing
// checks that the list is complete.
constexpr std::string_view kChannelKinds[] = {kPlatformWhatsApp, kPlatformInternal};
constexpr std::string_view kChannelStatuses[] = {kChannelStatusCreated, kChannelStatusConnecting,
                                                 kChannelStatusConnected,
                                                 kChannelStatusDisconnected, kChannelStatusDeleted};
constexpr std::string_view kContactKinds[] = {kRemoteTypeUser, kRemoteTypeGroup,
                                              kRemoteTypeBroadcast};
constexpr std::string_view kDirections[] = {kDirectionSent, kDirectionReceived};
constexpr std::string_view kMessageTypes[] = {
    kMessageTypeText,     kMessageTypeImage,   kMessageTypeVideo,    kMessageTypeAudio,
    kMessageTypeDocument, kMessageTypeSticker, kMessageTypeLocation, kMessageTypeContact,
    kMessageTypePoll,     kMessageTypeList,    kMessageTypeButton,   kMessageTypeReaction,
    kMessageTypeStatus};
constexpr std::string_view kMessageAuthors[] = {kMessageAuthorHuman, kMessageAuthorSystem};
constexpr std::string_view kPresenceTypes[] = {kPresenceTypeAvailable, kPresenceTypeUnavailable,
                                               kPresenceTypeComposing, kPresenceTypeRecording,
                                               kPresenceTypePaused};
// Lower-case values, unlike those of PresenceType above. As values are compared exactly,
// "composing" here and "COMPOSING" there are different texts and cannot stand in for each other.
constexpr std::string_view kChatPresenceTypes[] = {
    kChatPresenceTypeComposing, kChatPresenceTypeRecording, kChatPresenceTypePaused};
constexpr std::string_view kHistorySyncTypes[] = {kHistorySyncTypeInitial, kHistorySyncTypeRecent};

// Not the same as the channel statuses: a connection has neither CREATED nor DELETED, and the
// three values shared by both come in another order here.
constexpr std::string_view kConnectionStatuses[] = {"DISCONNECTED", "CONNECTING", "CONNECTED"};
constexpr std::string_view kEnvironments[] = {"DEVELOPMENT", "STAGING", "PRODUCTION"};
constexpr std::string_view kLogLevels[] = {"DEBUG", "INFO", "WARN", "ERROR"};

// The daemon's records.
constexpr std::string_view kThreadStatuses[] = {"RUNNING", "IDLE", "NEEDS_ATTENTION", "PAUSED"};
// These values have no constants in the header, so this is the only place in the two files that
// spells them.
constexpr std::string_view kIssueStatuses[] = {"NEEDS_INPUT", "WORKING", "COMPLETED"};
constexpr std::string_view kStopKinds[] = {"SERVER_ERROR", "BLOCKED_BY_CLASSIFICATION",
                                           "HUMAN_REQUESTED", "APPROVAL_NEEDED", "AUTH_REQUIRED"};
constexpr std::string_view kStopResolutions[] = {"RETRY", "REVIEW_AND_SEND", "TAKE_OVER", "APPROVE",
                                                 "DENY"};
constexpr std::string_view kTranscriptKinds[] = {"CONTACT", "SYSTEM", "DIRECT", "WHISPER",
                                                 "ACTION"};
constexpr std::string_view kArtifactKinds[] = {"IMAGE", "AUDIO", "VIDEO", "FILE", "LINK"};
constexpr std::string_view kWorkspaceBadges[] = {"GIT", "CLAUDE_PROJECT"};
constexpr std::string_view kProviderStatuses[] = {"DETECTED", "NOT_INSTALLED"};
constexpr std::string_view kAgentModelIds[] = {"DEFAULT", "SONNET", "OPUS", "HAIKU"};
// The sizes are text like every other value here, so "50" is the value and not the number 50.
constexpr std::string_view kBufferSizes[] = {"25", "50", "100", "200"};
constexpr std::string_view kDaysOfWeek[] = {"MONDAY", "TUESDAY",  "WEDNESDAY", "THURSDAY",
                                            "FRIDAY", "SATURDAY", "SUNDAY"};
constexpr std::string_view kLoopScheduleKinds[] = {"DAILY", "INTERVAL"};

// Sorted by name; a new entry belongs in its alphabetical place. An entry with {} gets an empty
// span: for example, Language has a name but no values, and a reader of the table must take that
// as plain text and not as an enumeration that allows nothing. The arrays must stay at namespace
// scope, because the spans point into them.
constexpr Enumeration kEnumerations[] = {
    {"AgentModelId", kAgentModelIds},
    {"AgentStopReason", {}},
    {"ArtifactKind", kArtifactKinds},
    {"AttachFlowStyle", {}},
    {"BufferSize", kBufferSizes},
    {"ChannelKind", kChannelKinds},
    {"ChannelStatus", kChannelStatuses},
    {"ChatPresenceType", kChatPresenceTypes},
    {"ClassificationMethod", {}},
    {"ConnectionStatus", kConnectionStatuses},
    {"ContactKind", kContactKinds},
    {"CurrencyCode", {}},
    {"DayOfWeek", kDaysOfWeek},
    {"Direction", kDirections},
    {"Environment", kEnvironments},
    {"GroupRole", {}},
    {"HistorySyncType", kHistorySyncTypes},
    {"IssueArchiveReason", {}},
    {"IssueStatus", kIssueStatuses},
    {"Language", {}},
    {"LogLevel", kLogLevels},
    {"LoopScheduleKind", kLoopScheduleKinds},
    {"MailboxItemKind", {}},
    {"MailboxTargetKind", {}},
    {"McpScope", {}},
    {"MembershipAction", {}},
    {"MessageAuthor", kMessageAuthors},
    {"MessageType", kMessageTypes},
    {"OutboxSource", {}},
    {"OwnerKind", {}},
    {"PresenceType", kPresenceTypes},
    {"ProviderKind", {}},
    {"ProviderStatus", kProviderStatuses},
    {"ProxyProtocol", {}},
    {"ReceiptType", {}},
    {"Role", {}},
    {"StopKind", kStopKinds},
    {"StopResolution", kStopResolutions},
    {"ThreadMode", {}},
    {"ThreadStatus", kThreadStatuses},
    {"Timezone", {}},
    {"TranscriptKind", kTranscriptKinds},
    {"WorkspaceBadge", kWorkspaceBadges},
};

}  // namespace

// The span covers a constant array with static storage, so it and the views in it stay valid for
// the whole run.
std::span<const Enumeration> Enumerations() { return kEnumerations; }

}  // namespace ostrel::wire
