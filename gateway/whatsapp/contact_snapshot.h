#pragma once

// The account's contacts and groups as read-model rows: the snapshot stream of the port, the paced
// avatar stream, and the projection that writes both into the remotes table, replaces the group
// memberships, moves messages stored under hidden user ids (LIDs) to the phone numbers now known
// and records "channel.remotes_synced".
//
// A channel owns one ContactSnapshots and calls ProjectContactSnapshot (in the background) when
// the account's "regular" collection is complete; StreamContactSnapshot and HydrateAvatars are its
// port operations. Every method may be called from several threads at once. Producing tasks run
// on the object's own task group, which the destructor cancels and joins; each stream is closed
// by its producer when it ends, for whatever reason.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"
#include "base/uuid.h"
#include "gateway/channel/message_repository.h"
#include "gateway/channel/port.h"
#include "gateway/channel/remote_repository.h"
#include "gateway/core/domain_event_repository.h"
#include "tamsel/store/stores.h"
#include "tamsel/types/jid.h"

namespace ostrel::gateway::whatsapp {

// Spaces calls at least `interval` apart, with a burst of one, across every thread that shares
// it. The default suits profile-picture lookups: at most 40 a second.
class Pacer {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  using Sleep = std::function<Result<void>(const Context&, Duration)>;

  explicit Pacer(Duration interval = std::chrono::milliseconds(25), Now now = nullptr,
                 Sleep sleep = nullptr);

  // Waits for the caller's turn; fails, taking no turn, when `ctx` ends first.
  Result<void> Wait(const Context& ctx);

 private:
  const Duration interval_;
  const Now now_;
  const Sleep sleep_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point next_{};  // guarded by mutex_
};

// A group as the snapshot needs it.
struct JoinedGroup {
  struct Member {
    tamsel::JID jid;
    bool is_admin = false;
    bool is_super_admin = false;
  };
  tamsel::JID jid;
  std::string name;
  std::vector<Member> members;  // in the group's order
};

// What the snapshot reads of the client. A null function stands for what the channel lacks.
struct ContactSources {
  std::function<Result<std::map<tamsel::JID, tamsel::ContactInfo>>(const Context&)> contacts;
  std::function<Result<std::vector<JoinedGroup>>(const Context&)> groups;
  // The phone-number address stored for an address, the address itself when it has none, or an
  // empty one when it resolves to nothing.
  std::function<tamsel::JID(const Context&, const tamsel::JID&)> resolve_pn;
  // The picture's URL; empty when there is none or the lookup failed.
  std::function<std::string(const Context&, const std::string& remote_id)> profile_picture;
};

// Where the projection writes. A null repository is one the channel was not given.
struct ContactSinks {
  RemoteProjectionRepository* remotes = nullptr;
  MessageProjectionRepository* messages = nullptr;
  DomainEventRepository* domain_events = nullptr;
};

// The first non-empty of the push name, the full name, the business name and the first name.
std::string BestContactName(const tamsel::ContactInfo& info);

class ContactSnapshots {
 public:
  ContactSnapshots(Uuid channel_id, std::string owner_id, ContactSources sources,
                   ContactSinks sinks, Logger log, const Clock& clock = SystemClock(),
                   Pacer::Now now = nullptr, Pacer::Sleep sleep = nullptr);
  ~ContactSnapshots();

  // Named users, then named groups with their members in phone-number form. A failed contact
  // listing still lets the groups through; a failed group listing ends the stream.
  Stream<ContactSnapshot> StreamContactSnapshot(const Context& ctx);
  // One update per id, in order, with an empty URL for no picture; paced by the shared pacer.
  Stream<AvatarUpdate> HydrateAvatars(const Context& ctx, std::vector<std::string> remote_ids);

  // Runs the whole projection under `ctx`, then starts the avatar hydration on a task of its own
  // and returns. The hydration runs under what `current_stop` gives when it begins (the channel's
  // stop context then, which a reconnection meanwhile has renewed), or under `ctx` without it.
  // Failures are logged and never stop the later steps. When the snapshot ends early (the
  // context ended, or the group listing stopped part-way), the memberships are left as they are,
  // since replacing them would drop the members of every group not yet read.
  void ProjectContactSnapshot(const Context& ctx, std::function<Context()> current_stop = nullptr);

  // Waits for the background tasks; for tests and orderly shutdown.
  void Join() { tasks_.Join(); }

 private:
  using Put = std::function<Result<void>(ContactSnapshot)>;
  // True when every contact and group was put.
  bool Produce(const Context& ctx, const Put& put);
  void NormalizeLIDMessages(const Context& ctx);
  void HydrateContactAvatars(const Context& ctx, const std::vector<std::string>& remote_ids);

  const Uuid channel_id_;
  const std::string channel_text_;
  const std::string owner_id_;
  const ContactSources sources_;
  const ContactSinks sinks_;
  const Logger log_;
  const Clock& clock_;
  Pacer avatar_pacer_;
  TaskGroup tasks_;  // last: its threads use everything above
};

}  // namespace ostrel::gateway::whatsapp
