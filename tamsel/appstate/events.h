#pragma once

// What synchronising the app state reports. The records live with the client's other events; the
// synchroniser speaks of them as appstate::events and hands them on as one AppStateEvent.

#include <variant>

#include "tamsel/connection/appstate_events.h"

namespace ostrel::tamsel::appstate {

namespace events = ::ostrel::tamsel::events;

using AppStateEvent =
    std::variant<events::AppState, events::Mute, events::Pin, events::Archive, events::Contact,
                 events::MarkChatAsRead, events::UserStatusMute, events::ClearChat,
                 events::DeleteChat, events::Star, events::DeleteForMe, events::LabelEdit,
                 events::LabelAssociationChat, events::LabelAssociationMessage,
                 events::PushNameSetting, events::UnarchiveChatsSetting,
                 events::AppStateSyncComplete, events::AppStateSyncError>;

}  // namespace ostrel::tamsel::appstate
