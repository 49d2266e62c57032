/*
 * Ties each integration event's name to the record that describes its payload. A caller walks the
 * span and, where an entry has a payload function, calls it to get the description of that
 * record's JSON fields. The table is constant, and the descriptions are reached through function
 * pointers, so reading a name alone asks for no description.
 */
#include "contracts/wire/payloads.h"

namespace ostrel::wire {
namespace {

// Sorted by event name in byte order, which puts "integration.channel.sync_started" before
// "integration.channel_message.delivered", as a dot sorts before an underscore. The second text is
// the first in Pascal case, written by hand: "integration.channel.logged_out" gives
// "IntegrationChannelLoggedOut". A new event needs both, and its payload type must have
// JsonFields. The two entries with nullptr have no record here.
constexpr IntegrationEventName kNames[] = {
    {"integration.channel.chat_presence_updated", "IntegrationChannelChatPresenceUpdated",
     &json::Describe<ChannelChatPresenceUpdatedPayload>},
    {"integration.channel.connected", "IntegrationChannelConnected",
     &json::Describe<ChannelConnectedPayload>},
    {"integration.channel.disconnected", "IntegrationChannelDisconnected",
     &json::Describe<ChannelDisconnectedPayload>},
    {"integration.channel.logged_out", "IntegrationChannelLoggedOut",
     &json::Describe<ChannelLoggedOutPayload>},
    {"integration.channel.membership_added", "IntegrationChannelMembershipAdded",
     &json::Describe<ChannelMembershipAddedPayload>},
    {"integration.channel.membership_removed", "IntegrationChannelMembershipRemoved",
     &json::Describe<ChannelMembershipRemovedPayload>},
    {"integration.channel.messages_synced", "IntegrationChannelMessagesSynced",
     &json::Describe<ChannelMessagesSyncedPayload>},
    {"integration.channel.presence_updated", "IntegrationChannelPresenceUpdated",
     &json::Describe<ChannelPresenceUpdatedPayload>},
    {"integration.channel.remote_created", "IntegrationChannelRemoteCreated", nullptr},
    {"integration.channel.remote_deleted", "IntegrationChannelRemoteDeleted",
     &json::Describe<ChannelRemoteDeletedPayload>},
    {"integration.channel.remote_updated", "IntegrationChannelRemoteUpdated", nullptr},
    {"integration.channel.remotes_synced", "IntegrationChannelRemotesSynced",
     &json::Describe<ChannelRemotesSyncedPayload>},
    {"integration.channel.sync_completed", "IntegrationChannelSyncCompleted",
     &json::Describe<ChannelSyncCompletedPayload>},
    {"integration.channel.sync_progress", "IntegrationChannelSyncProgress",
     &json::Describe<ChannelSyncProgressPayload>},
    {"integration.channel.sync_started", "IntegrationChannelSyncStarted",
     &json::Describe<ChannelSyncStartedPayload>},
    {"integration.channel_message.delivered", "IntegrationChannelMessageDelivered",
     &json::Describe<ChannelMessageDeliveredPayload>},
    {"integration.channel_message.received", "IntegrationChannelMessageReceived",
     &json::Describe<ChannelMessageReceivedPayload>},
    {"integration.channel_message.seen", "IntegrationChannelMessageSeen",
     &json::Describe<ChannelMessageSeenPayload>},
    {"integration.channel_special_platform_event.received",
     "IntegrationChannelSpecialPlatformEventReceived",
     &json::Describe<ChannelSpecialPlatformEventReceivedPayload>},
};

}  // namespace

// Check an entry's payload pointer for null before calling it.
std::span<const IntegrationEventName> IntegrationEventNames() { return kNames; }

}  // namespace ostrel::wire
