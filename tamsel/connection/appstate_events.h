#pragma once

// The events of app-state synchronisation: one per decoded SET, one per recognised kind of
// mutation, and the end or failure of a synchronisation. Plain records; part of the client's
// Event set, so that every handler of the client's events sees chat settings change.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "tamsel/types/jid.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace ostrel::tamsel::events {

namespace sync = WAWebProtobufSyncAction;

// Every decoded SET mutation, whatever its kind.
struct AppState {
  std::vector<std::string> index;
  std::optional<sync::SyncActionValue> action;
};

// A change to one chat. `timestamp` is the action's time, zero when it carries none. `Kind` only
// tells the event types apart.
template <typename Action, int Kind>
struct ChatChange {
  JID jid;
  Time timestamp;
  std::optional<Action> action;
  bool from_full_sync = false;
};
using Mute = ChatChange<sync::MuteAction, 0>;
using Pin = ChatChange<sync::PinAction, 1>;
using Archive = ChatChange<sync::ArchiveChatAction, 2>;
using Contact = ChatChange<sync::ContactAction, 3>;
using MarkChatAsRead = ChatChange<sync::MarkChatAsReadAction, 4>;
using UserStatusMute = ChatChange<sync::UserStatusMuteAction, 5>;

template <typename Action, int Kind>
struct ChatDeletion {
  JID jid;
  Time timestamp;
  std::optional<Action> action;
  bool delete_media = false;
  bool from_full_sync = false;
};
using ClearChat = ChatDeletion<sync::ClearChatAction, 0>;
using DeleteChat = ChatDeletion<sync::DeleteChatAction, 1>;

template <typename Action, int Kind>
struct MessageChange {
  JID chat_jid;
  JID sender_jid;  // empty for one's own messages in one-to-one chats
  bool is_from_me = false;
  std::string message_id;
  Time timestamp;
  std::optional<Action> action;
  bool from_full_sync = false;
};
using Star = MessageChange<sync::StarAction, 0>;
using DeleteForMe = MessageChange<sync::DeleteMessageForMeAction, 1>;

struct LabelEdit {
  Time timestamp;
  std::string label_id;
  std::optional<sync::LabelEditAction> action;
  bool from_full_sync = false;
};
struct LabelAssociationChat {
  JID jid;
  Time timestamp;
  std::string label_id;
  std::optional<sync::LabelAssociationAction> action;
  bool from_full_sync = false;
};
struct LabelAssociationMessage {
  JID jid;
  Time timestamp;
  std::string label_id;
  std::string message_id;
  std::optional<sync::LabelAssociationAction> action;
  bool from_full_sync = false;
};

template <typename Action, int Kind>
struct SettingChange {
  Time timestamp;
  std::optional<Action> action;
  bool from_full_sync = false;
};
using PushNameSetting = SettingChange<sync::PushNameSetting, 0>;
using UnarchiveChatsSetting = SettingChange<sync::UnarchiveChatsSetting, 1>;

struct AppStateSyncComplete {
  std::string name;
  std::uint64_t version = 0;
  bool recovery = false;
};
struct AppStateSyncError {
  std::string name;
  Error error;
  bool full_sync = false;
};

}  // namespace ostrel::tamsel::events
