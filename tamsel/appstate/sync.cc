/*
 * Keeps the device's stored collections level with the server's and turns their mutations into
 * store writes and events. A fetch asks for pages from the stored version, decodes them one by one
 * and goes on until the server has no more; a send encodes a patch on the stored version, and on a
 * conflict applies the server's patches and tries once more. Two locks order this work: the sync
 * lock covers a whole fetch, while the decoding lock covers one page or one recovery and is taken
 * second when both are held. Events are gathered under the locks and dispatched after their
 * release. Undecodable pages that lack a key lead to a key request, and a later key share starts
 * the fetches again.
 */
#include "tamsel/appstate/sync.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "tamsel/appstate/recovery.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/connection/errors.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel::appstate {
namespace {

namespace sync = WAWebProtobufSyncAction;

// The address an index names. A malformed one still keeps what precedes and follows its "@", as
// every device reads it, and no error stops the mutation.
JID LenientJID(std::string_view text) {
  if (auto jid = ParseJID(text)) return *jid;
  // The split is at the first "@": if ParseJID refuses "a@b@c", the user is "a" and the server
  // "b@c". Text with no "@" goes whole into the server part.
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) return JID{.server = std::string(text)};
  return JID{.user = std::string(text.substr(0, at)), .server = std::string(text.substr(at + 1))};
}

// Reads one member of the action through a pair of accessors. An absent action and an action that
// carries some other member both give nullopt, so a caller needs a single check. The member is
// returned as a copy, which the event can then own.
template <typename Action>
std::optional<Action> Member(const Mutation& mutation, bool (sync::SyncActionValue::*has)() const,
                             const Action& (sync::SyncActionValue::*get)() const) {
  if (!mutation.action || !((*mutation.action).*has)()) return std::nullopt;
  return ((*mutation.action).*get)();
}

// What every kind of mutation is read from.
struct Change {
  // A reference, like the device and context below, so a Change must not outlive the
  // DispatchAppState call that builds it.
  const Mutation& mutation;
  JID chat;  // element 1, or the empty JID
  // The default Time when the action carries no timestamp.
  Time timestamp;
  bool full_sync;
  Device& device;
  const Context& ctx;

  // Not range checked: a kind that reads position n needs a minimum_length of at least n + 1,
  // which DispatchAppState checks before it calls the reader.
  const std::string& Element(std::size_t position) const { return mutation.index[position]; }
  // Checks the length itself, so a kind may read a flag past its minimum length. An index that
  // ends before the flag reads as false, as does any text other than "1".
  bool Flag(std::size_t position) const {
    return mutation.index.size() > position && mutation.index[position] == "1";
  }
};

// Event is named by the caller and Action is deduced from the argument, so one helper serves the
// events that share these four fields.
template <typename Event, typename Action>
Event ChatEvent(const Change& change, std::optional<Action> action) {
  return Event{.jid = change.chat,
               .timestamp = change.timestamp,
               .action = std::move(action),
               .from_full_sync = change.full_sync};
}

// Needs five index elements. For ["star", chat, "ABC", "1", "0"] the message is "ABC", sent by the
// account itself, and the sender stays the empty JID because "0" stands for none.
template <typename Event, typename Action>
Event MessageEvent(const Change& change, std::optional<Action> action) {
  return Event{.chat_jid = change.chat,
               .sender_jid = change.Element(4) == "0" ? JID{} : LenientJID(change.Element(4)),
               .is_from_me = change.Flag(3),
               .message_id = change.Element(2),
               .timestamp = change.timestamp,
               .action = std::move(action),
               .from_full_sync = change.full_sync};
}

// Expands to the two accessor arguments Member takes, so a has_ check cannot be paired with
// another member's getter. It is undefined again after the table.
#define OSTREL_ACTION(name) &sync::SyncActionValue::has_##name, &sync::SyncActionValue::name

// Each kind's event and the store write it makes; the write's failure is only logged.
struct MutationKind {
  // Compared in full, case included, with the index's first element.
  std::string_view kind;
  // Counts the whole index, the kind's own name included: a minimum of 1 asks for the name alone.
  std::size_t minimum_length;
  // Builds the event. A reader that writes to the store through `write` leaves the result there;
  // one that does not leaves it empty, which DispatchAppState takes as nothing to log.
  AppStateEvent (*read)(const Change& change, std::optional<Result<void>>& write);
};

// A mutation whose kind is not listed here makes no typed event and no store write. To add a kind,
// give it a minimum length that covers each Element its reader uses. The lambdas capture nothing,
// as they must to convert to plain function pointers.
const MutationKind kMutationKinds[] = {
    {"mute", 1,
     [](const Change& c, std::optional<Result<void>>& write) -> AppStateEvent {
       auto action = Member(c.mutation, OSTREL_ACTION(muteaction));
       // Stays at the default Time when the chat is unmuted or the action is absent, so the write
       // below also clears an earlier mute. A muted action with end -1 gives MutedForever(), and
       // one with end 1700000000000 gives that instant in milliseconds.
       Time until;
       if (action && action->muted()) {
         until = action->muteendtimestamp() < 0 ? MutedForever()
                                                : Time::FromUnixMillis(action->muteendtimestamp());
       }
       // The store write comes first here and in the readers like it, because the return moves the
       // action into the event.
       write = c.device.ChatSettings()->PutMutedUntil(c.ctx, c.chat, until);
       return ChatEvent<events::Mute>(c, std::move(action));
     }},
    {"pin_v1", 1,
     [](const Change& c, std::optional<Result<void>>& write) -> AppStateEvent {
       auto action = Member(c.mutation, OSTREL_ACTION(pinaction));
       // An absent action counts as unpinned; the archive reader below treats it the same way.
       write = c.device.ChatSettings()->PutPinned(c.ctx, c.chat, action && action->pinned());
       return ChatEvent<events::Pin>(c, std::move(action));
     }},
    {"archive", 1,
     [](const Change& c, std::optional<Result<void>>& write) -> AppStateEvent {
       auto action = Member(c.mutation, OSTREL_ACTION(archivechataction));
       write = c.device.ChatSettings()->PutArchived(c.ctx, c.chat, action && action->archived());
       return ChatEvent<events::Archive>(c, std::move(action));
     }},
    {"contact", 1,
     [](const Change& c, std::optional<Result<void>>& write) -> AppStateEvent {
       auto action = Member(c.mutation, OSTREL_ACTION(contactaction));
       // An absent action becomes an empty ContactAction, so empty names are written. During a
       // full sync that emits no events, FilterContacts takes the contacts of the critical
       // collection out beforehand and they do not come through here.
       const sync::ContactAction names = action.value_or(sync::ContactAction());
       write =
           c.device.Contacts()->PutContactName(c.ctx, c.chat, names.firstname(), names.fullname());
       return ChatEvent<events::Contact>(c, std::move(action));
     }},
    {"markChatAsRead", 1,
     [](const Change& c, std::optional<Result<void>>&) -> AppStateEvent {
       // The event is the whole effect: no store write is made, so `write` stays unset.
       return ChatEvent<events::MarkChatAsRead>(
           c, Member(c.mutation, OSTREL_ACTION(markchatasreadaction)));
     }},
    {"userStatusMute", 1,
     [](const Change& c, std::optional<Result<void>>&) -> AppStateEvent {
       return ChatEvent<events::UserStatusMute>(
           c, Member(c.mutation, OSTREL_ACTION(userstatusmuteaction)));
     }},
    {"clearChat", 1,
     [](const Change& c, std::optional<Result<void>>&) -> AppStateEvent {
       // The media flag is element 3 here but element 2 for deleteChat. Both lie past the minimum
       // length of 1, so a shorter index means the media is not deleted.
       return events::ClearChat{.jid = c.chat,
                                .timestamp = c.timestamp,
                                .action = Member(c.mutation, OSTREL_ACTION(clearchataction)),
                                .delete_media = c.Flag(3),
                                .from_full_sync = c.full_sync};
     }},
    {"deleteChat", 1,
     [](const Change& c, std::optional<Result<void>>&) -> AppStateEvent {
       return events::DeleteChat{.jid = c.chat,
                                 .timestamp = c.timestamp,
                                 .action = Member(c.mutation, OSTREL_ACTION(deletechataction)),
                                 .delete_media = c.Flag(2),
                                 .from_full_sync = c.full_sync};
     }},
    {"star", 5,
     [](const Change& c, std::optional<Result<void>>&) -> AppStateEvent {
       return MessageEvent<events::Star>(c, Member(c.mutation, OSTREL_ACTION(staraction)));
     }},
    {"deleteMessageForMe", 5,
     [](const Change& c, std::optional<Result<void>>&) -> AppStateEvent {
       return MessageEvent<events::DeleteForMe>(
           c, Member(c.mutation, OSTREL_ACTION(deletemessageformeaction)));
     }},
    {"label_jid", 3,
     [](const Change& c, std::optional<Result<void>>&) -> AppStateEvent {
       // The label comes before the chat in this index, so the chat is read from element 2. The
       // prepared `chat` field is built from element 1, the label here, and must not be used; the
       // same holds for label_message.
       return events::LabelAssociationChat{
           .jid = LenientJID(c.Element(2)),
           .timestamp = c.timestamp,
           .label_id = c.Element(1),
           .action = Member(c.mutation, OSTREL_ACTION(labelassociationaction)),
           .from_full_sync = c.full_sync};
     }},
    {"label_message", 6,
     [](const Change& c, std::optional<Result<void>>&) -> AppStateEvent {
       return events::LabelAssociationMessage{
           .jid = LenientJID(c.Element(2)),
           .timestamp = c.timestamp,
           .label_id = c.Element(1),
           .message_id = c.Element(3),
           .action = Member(c.mutation, OSTREL_ACTION(labelassociationaction)),
           .from_full_sync = c.full_sync};
     }},
    {"label_edit", 2,
     [](const Change& c, std::optional<Result<void>>&) -> AppStateEvent {
       return events::LabelEdit{.timestamp = c.timestamp,
                                .label_id = c.Element(1),
                                .action = Member(c.mutation, OSTREL_ACTION(labeleditaction)),
                                .from_full_sync = c.full_sync};
     }},
    {"setting_pushName", 1,
     [](const Change& c, std::optional<Result<void>>&) -> AppStateEvent {
       auto action = Member(c.mutation, OSTREL_ACTION(pushnamesetting));
       // An absent action sets an empty name. The name is changed in the device first and then
       // saved with it.
       c.device.SetPushName(action ? action->name() : "");
       // Logged here with its own message instead of going through `write`. A failed save does not
       // hold back the event.
       if (auto saved = c.device.Save(c.ctx); !saved) {
         c.device.log.Errorf("Failed to save device store after updating push name: {}",
                             saved.error());
       }
       return events::PushNameSetting{
           .timestamp = c.timestamp, .action = std::move(action), .from_full_sync = c.full_sync};
     }},
    {"setting_unarchiveChats", 1,
     [](const Change& c, std::optional<Result<void>>&) -> AppStateEvent {
       return events::UnarchiveChatsSetting{
           .timestamp = c.timestamp,
           .action = Member(c.mutation, OSTREL_ACTION(unarchivechatssetting)),
           .from_full_sync = c.full_sync};
     }},
};

#undef OSTREL_ACTION

// `content` becomes the collection's children: a send puts its patch there, and a fetch leaves it
// empty.
Node CollectionQuery(AttrMap attrs, NodeContent content = {}) {
  return MakeNode("sync", {}, std::vector<Node>{MakeNode("collection", std::move(attrs), content)});
}

// Fetches and sends share this wrapper, so a fetch goes out with the type "set" as well.
InfoQuery AppStateQuery(Node sync) {
  return InfoQuery{.xmlns = "w:sync:app:state",
                   .type = "set",
                   .to = kServerJID,
                   .content = std::vector<Node>{std::move(sync)}};
}

// The events of a chat's own settings, which a full sync reports too.
bool IsChatSetting(const AppStateEvent& event) {
  return std::holds_alternative<events::Mute>(event) ||
         std::holds_alternative<events::Pin>(event) ||
         std::holds_alternative<events::Archive>(event);
}

}  // namespace

// Splits out the contacts so that they can be stored in one call. Both results keep the order of
// the input, and mutations that are not taken as contacts are copied unchanged.
std::pair<std::vector<Mutation>, std::vector<ContactEntry>> FilterContacts(
    const std::vector<Mutation>& mutations) {
  std::vector<Mutation> rest;
  std::vector<ContactEntry> contacts;
  for (const Mutation& mutation : mutations) {
    // A contact mutation needs its JID in element 1. One without it stays in the rest, which also
    // keeps the access to index[1] below in range.
    if (mutation.index.size() < 2 || mutation.index[0] != "contact") {
      rest.push_back(mutation);
      continue;
    }
    // A contact with no action still makes an entry, with both names empty.
    const auto action = Member(mutation, &sync::SyncActionValue::has_contactaction,
                               &sync::SyncActionValue::contactaction)
                            .value_or(sync::ContactAction());
    contacts.push_back({.jid = LenientJID(mutation.index[1]),
                        .first_name = action.firstname(),
                        .full_name = action.fullname()});
  }
  return {std::move(rest), std::move(contacts)};
}

// The functions hold a reference to `client`, so it must outlive the services and any AppStateSync
// built from them. The peer message function is left empty, and until one is set
// RequestAppStateKeys fails with an error.
AppStateSync::Services AppStateSync::Services::Of(Client& client) {
  return Services{
      .send_iq = [&client](const Context& ctx,
                           InfoQuery query) { return client.SendIQ(ctx, std::move(query)); },
      .dispatch =
          [&client](const AppStateEvent& event) {
            return std::visit(
                [&client](const auto& record) { return client.DispatchEvent(record); }, event);
          },
      .download = nullptr,
      .send_peer_message = nullptr};
}

// The processor is built from the members, since the parameters have been moved from by then. This
// relies on device_ and log_ being declared before processor_, because members are initialized in
// declaration order.
AppStateSync::AppStateSync(std::shared_ptr<Device> device, Logger log, Services services,
                           AppStateSyncOptions options, const Clock& clock)
    : device_(std::move(device)),
      log_(std::move(log)),
      services_(std::move(services)),
      options_(options),
      clock_(clock),
      processor_(device_, log_, clock) {}

// Background tasks and queued dispatches both hold `this`, so they must end before the members are
// destroyed. The wait between the two stops lets events already queued be delivered first.
AppStateSync::~AppStateSync() {
  tasks_.Stop();
  (void)dispatches_.WaitIdle(Context());
  dispatches_.Stop();
}

Result<void> AppStateSync::FetchAppState(const Context& ctx, const std::string& name,
                                         bool full_sync, bool only_if_not_synced) {
  const Run run = FetchAppStateEvents(ctx, name, full_sync, only_if_not_synced);
  // Events go out before the error is looked at. Pages decoded before a failure are already
  // stored, and the next fetch starts after them, so events dropped here would not come again.
  DispatchAll(run.events);
  if (run.error) return Fail(*run.error);
  return {};
}

// Runs one fetch at a time under the sync lock and leaves dispatching the events to the caller:
// FetchAppState does it in place, SendAppState in the background.
AppStateSync::Run AppStateSync::FetchAppStateEvents(const Context& ctx, const std::string& name,
                                                    bool full_sync, bool only_if_not_synced) {
  std::optional<events::AppStateSyncError> failure;
  Run run;
  {
    const std::lock_guard lock(sync_mutex_);
    run = UnlockedFetch(ctx, name, full_sync, only_if_not_synced, failure);
  }
  // Reported after the lock is released, so that an event handler that starts a fetch of its own
  // does not wait for a lock its caller holds.
  Report(failure);
  return run;
}

// The caller must hold the sync lock and must not hold the decoding lock, which is taken here.
// Events go into the returned run, and `failure` is filled for a decoding error that deserves an
// event of its own.
AppStateSync::Run AppStateSync::UnlockedFetch(const Context& ctx, const std::string& name,
                                              bool full_sync, bool only_if_not_synced,
                                              std::optional<events::AppStateSyncError>& failure) {
  Run run;
  // Moves the whole run out, so the events gathered so far travel with the error. The run is spent
  // afterwards, and each use must return at once.
  const auto failed = [&](Error error) {
    run.error = std::move(error);
    return std::move(run);
  };
  const std::shared_ptr<AppStateStore> store = device_->AppState();
  // Holds a placeholder so that the result can be declared outside the lock's scope; the read
  // below replaces it.
  Result<AppStateVersion> stored = AppStateVersion{};
  {
    // The reset and the read after it are one step among the collection's decodes: a sent
    // patch's conflict stores its patches one transaction at a time, and a reset landing between
    // two of them would leave the later ones' version stored with only their own MACs.
    const std::lock_guard lock(decode_mutex_);
    if (full_sync) {
      if (auto reset = store->DeleteAppStateVersion(ctx, name); !reset) {
        return failed(
            reset.error().Wrap(fmt::format("failed to reset app state {} version", name)));
      }
    }
    stored = store->GetAppStateVersion(ctx, name);
  }
  if (!stored) {
    return failed(stored.error().Wrap(fmt::format("failed to get app state {} version", name)));
  }
  // Version 0 means nothing is stored, so even a plain call becomes a full sync. With
  // only_if_not_synced, a collection at version 12 returns an empty run without a query, while one
  // at version 0 goes on to fetch.
  if (stored->version == 0) {
    full_sync = true;
  } else if (only_if_not_synced) {
    return run;
  }
  HashState state{.version = stored->version, .hash = stored->hash};
  // True for the first page at most. From version 0 the first query asks for a snapshot; if that
  // brings the state to v40, the next one asks for the patches after 40.
  bool want_snapshot = full_sync;
  for (bool more = true; more;) {
    auto list = FetchAppStatePatches(ctx, name, state.version, want_snapshot);
    if (!list) {
      return failed(list.error().Wrap(fmt::format("failed to fetch app state {} patches", name)));
    }
    if (list->snapshot && !want_snapshot) {
      return failed(
          Error(fmt::format("server unexpectedly returned snapshot for {} without asking", name)));
    }
    // A snapshot replaces the collection instead of building on it, so it is accepted only on an
    // empty state.
    if (list->snapshot && !state.IsZero()) {
      return failed(
          Error(fmt::format("unexpected non-empty input state (v{}) for {} when applying snapshot",
                            state.version, name)));
    }
    // Cleared before decoding so that the path for a moved collection, which skips the rest of the
    // loop, also continues by version and not with a second snapshot.
    want_snapshot = false;
    const std::uint64_t before = state.version;
    Applied applied = DecodePage(ctx, name, state, *list, full_sync, &run.events);
    state = applied.state;
    // Taken over before the error check, since the early return would otherwise lose the event
    // that FetchAppStateEvents reports.
    failure = std::move(applied.failure);
    if (applied.error) return failed(*applied.error);
    if (applied.moved) {
      // A recovery answer or a sent patch's conflict moved the collection while this page was
      // fetched: go on from where it is now.
      log_.Debugf("App state {} moved to v{} during sync, fetching from there", name,
                  state.version);
      continue;
    }
    more = list->has_more_patches;
    // Without progress the next query would be the same as this one. If a page asked from v7
    // leaves the state at v7 and still announces more, the run ends with an error instead of
    // looping forever.
    if (more && state.version == before) {
      return failed(Error(fmt::format("server announced more patches of {} without going past v{}",
                                      name, state.version)));
    }
  }
  // The flag may have been set above because nothing was stored, so a first sync ends with this
  // event even if the caller did not ask for a full one. It is added last and thus follows the
  // events of the pages.
  if (full_sync) {
    log_.Debugf("Full sync of app state {} completed. Current version: {}", name, state.version);
    run.events.push_back(events::AppStateSyncComplete{.name = name, .version = state.version});
  } else {
    log_.Debugf("Synced app state {} from version {} to {}", name, stored->version, state.version);
  }
  return run;
}

Result<PatchList> AppStateSync::FetchAppStatePatches(const Context& ctx, const std::string& name,
                                                     std::uint64_t from_version, bool snapshot) {
  AttrMap attrs{{"name", name}, {"return_snapshot", snapshot ? "true" : "false"}};
  // A snapshot query carries no version, and from_version is then ignored. A query from v40 sends
  // return_snapshot "false" and version "40".
  if (!snapshot) attrs.emplace("version", std::to_string(from_version));
  TRY_ASSIGN(const Node answer, services_.send_iq(ctx, AppStateQuery(CollectionQuery(attrs))));
  const auto [collection, found] = answer.GetOptionalChildByTag({"sync", "collection"});
  if (!found) return Fail(MakeElementMissingError("collection", "app state patch response"));
  return ParsePatchList(ctx, *collection, services_.download);
}

// For callers outside a fetch run. The failure is reported once DecodePage has released the
// decoding lock, then cleared so that the caller cannot report it a second time.
AppStateSync::Applied AppStateSync::ApplyAppStatePatches(const Context& ctx,
                                                         const std::string& name, HashState state,
                                                         const PatchList& list, bool full_sync,
                                                         std::vector<AppStateEvent>* events) {
  Applied applied = DecodePage(ctx, name, state, list, full_sync, events);
  Report(applied.failure);
  applied.failure.reset();
  return applied;
}

// Does nothing when there is no failure or no dispatch function. The handler's answer is ignored,
// as no further events depend on it.
void AppStateSync::Report(const std::optional<events::AppStateSyncError>& failure) {
  if (failure && services_.dispatch) (void)services_.dispatch(*failure);
}

// Decodes one page and collects its events as a single step under the decoding lock, which the
// caller must not hold. The result carries the state to go on from, whether the page was applied,
// failed or was dropped.
AppStateSync::Applied AppStateSync::DecodePage(const Context& ctx, const std::string& name,
                                               HashState state, const PatchList& list,
                                               bool full_sync, std::vector<AppStateEvent>* events) {
  const std::lock_guard lock(decode_mutex_);
  const auto stored = device_->AppState()->GetAppStateVersion(ctx, name);
  if (!stored) {
    return {.state = state,
            .error = stored.error().Wrap(fmt::format("failed to get app state {} version", name))};
  }
  // The page fits only the version it was asked from. If it was fetched from v5 and the store is
  // now at v8, the page is dropped undecoded and the caller gets v8 with `moved` set.
  if (stored->version != state.version) {
    return {.state = {.version = stored->version, .hash = stored->hash}, .moved = true};
  }
  const DecodedPatches decoded = processor_.DecodePatches(ctx, list, state, true);
  // What was stored is reported even when a later step failed: it will not be decoded again.
  auto collected = CollectEventsToDispatch(ctx, name, decoded.mutations, full_sync, events);
  if (decoded.error) {
    Applied failed{
        .state = decoded.state,
        .error = decoded.error->Wrap(fmt::format("failed to decode app state {} patches", name))};
    // A missing key is no final failure, so no failure event is made: the key is asked for, and
    // HandleKeyShare fetches again when it comes. The request runs as a task to keep its sending
    // out of the decoding lock, and copies the list because the caller's may be gone by then.
    if (decoded.error->Is(kErrKeyNotFound)) {
      tasks_.Spawn("app state key request", [this, list](const Context& task_ctx) {
        RequestMissingAppStateKeys(task_ctx, list);
      });
    } else {
      failed.failure =
          events::AppStateSyncError{.name = name, .error = *decoded.error, .full_sync = full_sync};
    }
    return failed;
  }
  // A decoding error takes precedence; a failure to collect is returned only when decoding itself
  // succeeded.
  if (!collected) return {.state = decoded.state, .error = collected.error()};
  return {.state = decoded.state};
}

// Applies decoded mutations to the device's stores and gathers what to report. Both callers hold
// the decoding lock, which keeps these writes in the order of the decoded versions. `events` may
// be null, in which case the store writes are still made.
Result<void> AppStateSync::CollectEventsToDispatch(const Context& ctx, const std::string& name,
                                                   const std::vector<Mutation>& mutations,
                                                   bool full_sync,
                                                   std::vector<AppStateEvent>* events) {
  // Points at the caller's list so that nothing is copied unless contacts are split off.
  const std::vector<Mutation>* remaining = &mutations;
  std::vector<Mutation> rest;
  if (name == kPatchNameCriticalUnblockLow && full_sync && !options_.emit_events_on_full_sync) {
    std::vector<ContactEntry> contacts;
    std::tie(rest, contacts) = FilterContacts(mutations);
    remaining = &rest;
    log_.Debugf("Mass inserting app state snapshot with {} contacts into the store",
                contacts.size());
    // A failure here returns before the other mutations are looked at, so none of their store
    // writes or events are made.
    if (auto stored = device_->Contacts()->PutAllContactNames(ctx, contacts); !stored) {
      return Fail("failed to update contact store with data from snapshot: {}", stored.error());
    }
  }
  // A full sync reports the chats' mutes, pins and archive flags even when it reports no single
  // change else: they are the state a newly linked device must show, and one per chat at most.
  const bool every = !full_sync || options_.emit_events_on_full_sync;
  for (const Mutation& mutation : *remaining) {
    // The raw event comes just before the typed one and is made for unknown kinds too, for which
    // DispatchAppState gives nothing.
    if (events && every && mutation.operation == kOperationSet) {
      events->push_back(events::AppState{.index = mutation.index, .action = mutation.action});
    }
    // Called even when its event will be dropped, because the store write happens inside. In a
    // full sync without emit_events_on_full_sync, a pin is written and reported, a push name is
    // saved but not reported, and a star is dropped.
    std::optional<AppStateEvent> event = DispatchAppState(ctx, name, mutation, full_sync);
    if (events && event && (every || IsChatSetting(*event))) events->push_back(std::move(*event));
  }
  return {};
}

void AppStateSync::LogMutation(const std::string& name, const Mutation& mutation) const {
  // Checked first so that the hex texts are not built for a message nobody will see.
  if (!options_.debug_logs || !log_.Enabled(LogLevel::kDebug)) return;
  log_.Debug("Received app state mutation",
             {{"patch_name", name},
              {"patch_version", mutation.patch_version},
              {"operation", mutation.operation == kOperationRemove ? "REMOVE" : "SET"},
              {"version", mutation.version},
              {"index", mutation.index},
              {"index_mac", Hex(mutation.index_mac)},
              {"value_mac", Hex(mutation.value_mac)}});
}

// Makes the store write for one mutation and returns its event; handing that event to a handler is
// left to the caller. Removals, empty indexes, unknown kinds and indexes that are too short give
// nullopt.
std::optional<AppStateEvent> AppStateSync::DispatchAppState(const Context& ctx,
                                                            const std::string& name,
                                                            const Mutation& mutation,
                                                            bool full_sync) {
  LogMutation(name, mutation);
  if (mutation.operation != kOperationSet || mutation.index.empty()) return std::nullopt;
  const auto kind = std::ranges::find(kMutationKinds, mutation.index[0], &MutationKind::kind);
  // The end check must come first, since there is no entry to read a length from otherwise. A
  // "star" with four elements stops here, as its reader uses element 4.
  if (kind == std::end(kMutationKinds) || mutation.index.size() < kind->minimum_length) {
    return std::nullopt;
  }
  const bool timed = mutation.action && mutation.action->has_timestamp();
  const Change change{
      .mutation = mutation,
      .chat = mutation.index.size() >= 2 ? LenientJID(mutation.index[1]) : JID{},
      .timestamp = timed ? Time::FromUnixMillis(mutation.action->timestamp()) : Time(),
      .full_sync = full_sync,
      .device = *device_,
      .ctx = ctx};
  // Empty means the kind made no write to judge. A failed write is logged and the event is still
  // returned.
  std::optional<Result<void>> write;
  AppStateEvent event = kind->read(change, write);
  if (write && !*write) {
    log_.Errorf("Failed to update device store after app state mutation: {}", write->error());
  }
  return event;
}

void AppStateSync::RequestMissingAppStateKeys(const Context& ctx, const PatchList& list) {
  std::vector<Bytes> wanted;
  {
    // The lock covers choosing the keys and noting the time, not the sending. Noting the time
    // before the request goes out keeps a second task from asking for the same key meanwhile.
    const std::unique_lock lock(key_requests_mutex_);
    const Time now = clock_.Now();
    for (Bytes& id : processor_.GetMissingKeyIDs(ctx, list)) {
      const auto asked = key_requests_.find(id);
      // The end of the interval still counts as waiting: with an interval of 10 seconds and a
      // request at second 100, second 110 skips the key and second 111 asks again.
      if (asked != key_requests_.end() && asked->second + options_.key_request_interval >= now) {
        continue;
      }
      // The map takes its copy of the id before the next line moves it away.
      key_requests_.insert_or_assign(id, now);
      wanted.push_back(std::move(id));
    }
  }
  if (auto sent = RequestAppStateKeys(ctx, wanted); !sent) {
    log_.Warnf("Failed to send app state key request: {}", sent.error());
  }
}

void AppStateSync::HandleKeyShare(const std::vector<Bytes>& key_ids) {
  // Worked out before the task starts, because `key_ids` is a reference that may not live as long.
  // If any shared key was asked for here, every collection is fetched, as any may have stopped for
  // want of it; otherwise only those with nothing stored are.
  const bool requested = std::ranges::any_of(
      key_ids, [this](const Bytes& key_id) { return KeyRequestedAt(key_id).has_value(); });
  tasks_.Spawn("app state key share", [this, requested](const Context& ctx) {
    for (const std::string_view name : kAllPatchNames) {
      if (Result<void> fetched = FetchAppState(ctx, std::string(name), false, !requested);
          !fetched) {
        // One collection's failure is logged and the loop goes on to the next.
        log_.Errorf("Failed to do initial fetch of app state {}: {}", name, fetched.error());
      }
    }
  });
}

std::optional<Time> AppStateSync::KeyRequestedAt(ByteView key_id) {
  // A shared lock is enough to read; RequestMissingAppStateKeys takes the lock exclusively to
  // write.
  const std::shared_lock lock(key_requests_mutex_);
  const auto found = key_requests_.find(ToBytes(key_id));
  if (found == key_requests_.end()) return std::nullopt;
  return found->second;
}

Result<void> AppStateSync::RequestAppStateKeys(const Context& ctx,
                                               const std::vector<Bytes>& key_ids) {
  // An empty list is a success and sends nothing, which is the usual case when the keys were asked
  // for recently.
  if (key_ids.empty()) return {};
  WAWebProtobufsE2E::Message message;
  auto* protocol = message.mutable_protocolmessage();
  protocol->set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  std::vector<std::string> texts;
  for (const Bytes& id : key_ids) {
    protocol->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid(ToString(id));
    texts.push_back(Hex(id));
  }
  log_.Infof("Sending key request for app state keys [{}]", fmt::join(texts, " "));
  if (!services_.send_peer_message) return Fail("no way to message the account's own devices");
  return services_.send_peer_message(ctx, message);
}

// Builds the patch on the stored version, with the latest key, and sends it. No lock is held
// across the query, so the server's version check decides whether the patch still fits.
// `allow_retry` bounds the recursion: a retry passes false, so one call sends at most two patches.
Result<void> AppStateSync::SendAppState(const Context& ctx, const PatchInfo& patch,
                                        bool allow_retry) {
  TRY_ASSIGN(const AppStateVersion stored,
             device_->AppState()->GetAppStateVersion(ctx, patch.type));
  TRY_ASSIGN_PREFIX(const std::optional<Bytes> key_id,
                    device_->AppStateKeys()->GetLatestAppStateSyncKeyID(ctx),
                    "failed to get latest app state key ID");
  if (!key_id) return Fail("no app state keys found, creating app state keys is not yet supported");
  const HashState state{.version = stored.version, .hash = stored.hash};
  TRY_ASSIGN(std::string encoded, processor_.EncodePatch(ctx, *key_id, state, patch));

  const Node query = CollectionQuery({{"name", patch.type},
                                      {"version", std::to_string(stored.version)},
                                      {"return_snapshot", "false"}},
                                     std::vector<Node>{MakeNode("patch", {}, ToBytes(encoded))});
  TRY_ASSIGN(const Node answer, services_.send_iq(ctx, AppStateQuery(query)));
  const auto [collection, found] = answer.GetOptionalChildByTag({"sync", "collection"});
  if (!found) return Fail(MakeElementMissingError("collection", "app state send response"));

  // A refusal arrives inside an answer that was itself delivered, so a successful send_iq does not
  // yet mean the patch was accepted.
  if (AttrGetter(*collection).OptionalString("type") == "error") {
    const auto [refused, has_error] = collection->GetOptionalChildByTag({"error"});
    Error refusal =
        has_error ? Error(kErrAppStateUpdate, fmt::format("{} ({}): {}", kErrAppStateUpdate.text(),
                                                          patch.type, refused->XMLString()))
                  : Error(kErrAppStateUpdate, fmt::format("{}: {}", kErrAppStateUpdate.text(),
                                                          collection->XMLString()));
    // Only code "409" is a conflict that can be retried; any other refusal is returned as it is,
    // as is a conflict on the second attempt.
    const bool conflict = has_error && AttrGetter(*refused).OptionalString("code") == "409";
    if (conflict) refusal = refusal.CausedBy(Error(kErrAppStateConflict));
    if (!conflict || !allow_retry) return Fail(refusal);

    log_.Warnf("Failed to update app state, trying to apply conflicts and retry: {}", refusal);
    // Joins the refusal with the error that stopped its handling, in the text and as causes, so a
    // caller can still recognize the conflict.
    const auto also = [&](std::string_view what, const Error& cause) {
      return Fail(Error(fmt::format("{} (also, {} failed: {})", refusal.text(), what, cause.text()))
                      .CausedBy(refusal)
                      .CausedBy(cause));
    };
    auto list = ParsePatchList(ctx, *collection, services_.download);
    if (!list) return also("parsing patches in the response", list.error());
    // Not under the sync lock, which a run holds across its queries: the decoding lock alone
    // keeps this apart from the run's pages, and a run that finds the collection moved goes on
    // from there.
    std::vector<AppStateEvent> events;
    const Applied applied = ApplyAppStatePatches(ctx, patch.type, state, *list, false, &events);
    // Queued before the error check, because patches stored ahead of a failure will not be decoded
    // again. The background queue keeps the sender from waiting for the handlers.
    DispatchInBackground(std::move(events));
    if (applied.error) return also("applying patches in the response", *applied.error);
    // A recovery answer moved the collection past what the refusal's patches start from: the
    // change is encoded again on top of it.
    if (applied.moved) return SendAppState(ctx, patch, false);
    log_.Debugf("Retrying app state send after applying conflicting patches");
    return SendAppState(ctx, patch, false);
  }

  // With the patch accepted, a plain fetch brings the stored collection up to the server's
  // version. It takes the sync lock and so waits for a run in progress. If it fails, the error is
  // returned although the update itself was accepted.
  Run run = FetchAppStateEvents(ctx, patch.type, false, false);
  DispatchInBackground(std::move(run.events));
  if (run.error) return Fail(run.error->Wrap("failed to fetch app state after sending update"));
  return {};
}

Result<void> AppStateSync::MarkNotDirty(const Context& ctx, const std::string& clean_type,
                                        Time at) {
  const Node clean =
      MakeNode("clean", {{"type", clean_type}, {"timestamp", std::to_string(at.Unix())}});
  // Just the query's success matters; the content of the answer is not read.
  TRY(services_.send_iq(ctx, InfoQuery{.xmlns = "urn:xmpp:whatsapp:dirty",
                                       .type = "set",
                                       .to = kServerJID,
                                       .content = std::vector<Node>{clean}}));
  return {};
}

// Returns false only when a handler's answer stopped the dispatching. Absent, unreadable or
// outdated data is logged and returns true.
bool AppStateSync::HandleAppStateRecovery(
    const Context& ctx, const std::string& request_id,
    const std::vector<const FatalRecoveryResponse*>& results) {
  if (results.empty() || results.front() == nullptr) {
    log_.Warnf("No app state recovery data received for {}", request_id);
    return true;
  }
  // Extra results are logged and ignored; the first one is used.
  if (results.size() > 1) {
    log_.Warnf("Unexpected number of app state recovery results for {}: {}", request_id,
               results.size());
  }
  // Inflating and decoding come before the lock is taken, so a large blob does not hold up page
  // decoding.
  const auto recovery =
      ParseRecovery(results.front()->collectionsnapshot(), results.front()->iscompressed());
  if (!recovery) {
    log_.Warnf("Failed to parse app state recovery blob for {}: {}", request_id, recovery.error());
    return true;
  }
  const std::string& name = recovery->collectionname();
  const std::uint64_t version = recovery->version().version();
  std::vector<AppStateEvent> events;
  {
    // Not the sync lock, which a run holds across its queries: only the decoding lock, which no
    // one holds across the network, so that the node-handling thread never waits for it long.
    const std::lock_guard lock(decode_mutex_);
    const auto stored = device_->AppState()->GetAppStateVersion(ctx, name);
    if (!stored) {
      log_.Errorf("Failed to get current app state {} version for {}: {}", name, request_id,
                  stored.error());
      return true;
    }
    // The check and ProcessRecovery share one hold of the lock, so no page can be stored between
    // them. With v10 stored, a recovery at v10 is ignored and one at v11 is applied.
    if (stored->version >= version) {
      log_.Infof(
          "Ignoring app state recovery response for {} as current version {} is newer than or "
          "equal to recovery version {}",
          request_id, stored->version, version);
      return true;
    }
    log_.Debugf("Handling app state recovery response for {}", request_id);
    const auto mutations = processor_.ProcessRecovery(ctx, *recovery);
    if (!mutations) {
      log_.Warnf("Failed to parse app state recovery blob for {}: {}", request_id,
                 mutations.error());
      return true;
    }
    // Treated as a full sync, so contacts may be stored in bulk and the events are limited in the
    // same way.
    if (auto collected = CollectEventsToDispatch(ctx, name, *mutations, true, &events);
        !collected) {
      log_.Warnf("Failed to collect app state events for {}: {}", request_id, collected.error());
      return true;
    }
  }
  // Added after the collected events so that a handler sees it last, and dispatched with them once
  // the lock is released.
  events.push_back(
      events::AppStateSyncComplete{.name = name, .version = version, .recovery = true});
  if (DispatchAll(events)) return false;
  log_.Debugf("Finished handling app state recovery response for {} ({} to v{})", request_id, name,
              version);
  return true;
}

// Stops at the first event whose dispatch returns true and passes that on; later events are not
// delivered. Without a dispatch function the result is false, the same as when all events went
// out.
bool AppStateSync::DispatchAll(const std::vector<AppStateEvent>& events) {
  if (!services_.dispatch) return false;
  for (const AppStateEvent& event : events) {
    if (services_.dispatch(event)) return true;
  }
  return false;
}

void AppStateSync::DispatchInBackground(std::vector<AppStateEvent> events) {
  if (events.empty()) return;
  // The whole batch is one job, which keeps its events in order, and it owns them because the
  // caller returns before it runs.
  dispatches_.Submit([this, events = std::move(events)](const Context&) { DispatchAll(events); });
}

}  // namespace ostrel::tamsel::appstate
