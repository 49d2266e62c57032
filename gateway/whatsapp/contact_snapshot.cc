/*
 * Lists an account's named contacts and groups through one producer, Produce, which feeds either a
 * queue that a caller drains or the projection, which collects rows and writes them to the
 * repositories. The projection works on the caller's thread in a fixed order: rows, memberships,
 * LID rewriting, message previews, event. It then leaves the collected ids to a background task,
 * which reads avatars from a second, paced producer. Queue tasks end on the caller's context or on
 * the task group's own stop, whichever comes first, and close their stream on the way out.
 */
#include "gateway/whatsapp/contact_snapshot.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "contracts/wire/payloads.h"
#include "gateway/channel/events.h"
#include "tamsel/types/service.h"

namespace ostrel::gateway::whatsapp {

namespace {

// The queues hand over one entry at a time, so a producer never runs far ahead of its reader.
constexpr std::size_t kQueueCapacity = 1;

}  // namespace

Pacer::Pacer(Duration interval, Now now, Sleep sleep)
    : interval_(interval),
      now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })),
      sleep_(sleep ? std::move(sleep)
                   : Sleep([](const Context& ctx, Duration wait) { return ctx.Sleep(wait); })) {}

// Reserves a time slot under the lock, then sleeps until it outside the lock, so other callers can
// queue up meanwhile. With 25 ms between turns and three calls at time 0, the slots are 0, 25 and
// 50 ms: the first call returns at once, the others sleep 25 and 50 ms, and next_ ends at 75 ms.
Result<void> Pacer::Wait(const Context& ctx) {
  TRY(ctx.Check());
  std::chrono::steady_clock::time_point turn;
  {
    const std::lock_guard lock(mutex_);
    // Taking the later of the two means idle time is not saved up: after a long pause one call
    // goes through at once and the next still waits a full interval.
    turn = std::max(next_, now_());
    next_ = turn + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval_);
  }
  const auto wait = turn - now_();
  if (wait <= Duration::zero()) return {};
  if (auto slept = sleep_(ctx, wait); !slept) {
    // Hand the turn back when nobody has taken a later one.
    const std::lock_guard lock(mutex_);
    // next_ lying exactly one interval past this turn means nobody has queued behind it. A failed
    // turn at 75 ms then moves next_ from 100 back to 75. Had another caller taken 100 meanwhile,
    // next_ would be 125 and must stay, or a later caller would share a slot already given out.
    if (next_ ==
        turn + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval_)) {
      next_ = turn;
    }
    return slept;
  }
  return {};
}

std::string BestContactName(const tamsel::ContactInfo& info) {
  for (const std::string* name :
       {&info.push_name, &info.full_name, &info.business_name, &info.first_name}) {
    if (!name->empty()) return *name;
  }
  return {};
}

ContactSnapshots::ContactSnapshots(Uuid channel_id, std::string owner_id, ContactSources sources,
                                   ContactSinks sinks, Logger log, const Clock& clock,
                                   Pacer::Now now, Pacer::Sleep sleep)
    : channel_id_(channel_id),
      channel_text_(channel_id.String()),
      owner_id_(std::move(owner_id)),
      sources_(std::move(sources)),
      sinks_(sinks),
      log_(std::move(log)),
      clock_(clock),
      avatar_pacer_(std::chrono::milliseconds(25), std::move(now), std::move(sleep)) {}

ContactSnapshots::~ContactSnapshots() { tasks_.Stop(); }

// Pushes entries one at a time and stops at the first one `put` refuses, which is how a cancelled
// context or a reader that is gone ends the listing. A failed contact listing is logged and does
// not make the result false; a failed group listing does, because callers rely on the result to
// know that every group was seen.
bool ContactSnapshots::Produce(const Context& ctx, const Put& put) {
  if (sources_.contacts) {
    auto contacts = sources_.contacts(ctx);
    if (!contacts) {
      log_.Warn("snapshot: failed to fetch contacts",
                {{"channelId", channel_text_}, {"error", contacts.error().text()}});
    } else {
      for (const auto& [jid, info] : *contacts) {
        // The device part is dropped first, so the row is keyed by the user's plain address.
        // Contacts under any other server, hidden ids among them, get no row.
        const tamsel::JID canonical = jid.ToNonAD();
        if (canonical.server != tamsel::kUserServer) continue;
        std::string name = BestContactName(info);
        if (name.empty()) continue;
        if (!put({.remote_id = canonical.String(),
                  .remote_type = "USER",
                  .name = std::move(name)})) {
          return false;
        }
      }
    }
  }
  // A channel without a group source counts as fully listed, not as cut short.
  if (!sources_.groups) return true;
  auto groups = sources_.groups(ctx);
  if (!groups) {
    log_.Warn("snapshot: failed to fetch groups",
              {{"channelId", channel_text_}, {"error", groups.error().text()}});
    return false;
  }
  for (const JoinedGroup& group : *groups) {
    if (group.name.empty()) continue;
    ContactSnapshot snapshot{
        .remote_id = group.jid.String(), .remote_type = "GROUP", .name = group.name};
    for (const JoinedGroup::Member& member : group.members) {
      const tamsel::JID pn =
          sources_.resolve_pn ? sources_.resolve_pn(ctx, member.jid.ToNonAD()) : member.jid;
      // A member whose id resolves to nothing is left out, so a named group can be put with fewer
      // members than it has, or with none.
      if (pn.IsEmpty()) continue;
      snapshot.members.push_back({.remote_id = pn.ToNonAD().String(),
                                  .is_admin = member.is_admin || member.is_super_admin});
    }
    if (!put(std::move(snapshot))) return false;
  }
  return true;
}

Stream<ContactSnapshot> ContactSnapshots::StreamContactSnapshot(const Context& ctx) {
  auto stream = std::make_shared<Queue<ContactSnapshot>>(kQueueCapacity);
  // The task copies the context and shares the queue, since the caller may have returned, or
  // dropped its stream, while the task still runs. Push can block on a full queue, so it waits
  // under the joined context: either the caller or the destructor can release it.
  const bool started = tasks_.Spawn("contact snapshot", [this, ctx, stream](const Context& own) {
    const CancelScope both(ctx, own.stop_token());
    const Context& task_ctx = both.context();
    Produce(task_ctx,
            [&](ContactSnapshot snapshot) { return stream->Push(task_ctx, std::move(snapshot)); });
    stream->Close();
  });
  // No task means no producer to close the queue, and a reader would wait on it for an entry that
  // never comes.
  if (!started) stream->Close();
  return stream;
}

Stream<AvatarUpdate> ContactSnapshots::HydrateAvatars(const Context& ctx,
                                                      std::vector<std::string> remote_ids) {
  auto stream = std::make_shared<Queue<AvatarUpdate>>(kQueueCapacity);
  const bool started = tasks_.Spawn(
      "avatar lookups",
      [this, ctx, stream, remote_ids = std::move(remote_ids)](const Context& own) {
        const CancelScope both(ctx, own.stop_token());
        const Context& task_ctx = both.context();
        for (const std::string& remote_id : remote_ids) {
          // The wait comes before the lookup, and its failure means the context has ended, so the
          // remaining ids are given up. An id without a picture still yields an update with an
          // empty URL, which keeps the updates in step with the ids.
          if (!avatar_pacer_.Wait(task_ctx)) break;
          std::string url =
              sources_.profile_picture ? sources_.profile_picture(task_ctx, remote_id) : "";
          if (!stream->Push(task_ctx, {.remote_id = remote_id, .avatar_url = std::move(url)})) {
            break;
          }
        }
        stream->Close();
      });
  if (!started) stream->Close();
  return stream;
}

void ContactSnapshots::ProjectContactSnapshot(const Context& ctx,
                                              std::function<Context()> current_stop) {
  if (sinks_.remotes == nullptr) {
    log_.Warn("snapshot: remoteProjRepo not injected — skipping", {{"channelId", channel_text_}});
    return;
  }
  const Time now = clock_.Now();
  std::vector<std::string> remote_ids;
  std::vector<projections::Remote> rows;
  std::map<std::string, std::vector<MembershipRow>> memberships;
  // The context is checked for each entry because nothing here blocks: without the check, a
  // context that ended during the listing would go unnoticed and the snapshot would pass for
  // complete.
  const bool complete = Produce(ctx, [&](ContactSnapshot snapshot) -> Result<void> {
    TRY(ctx.Check());
    remote_ids.push_back(snapshot.remote_id);
    rows.push_back({.channel_id = channel_text_,
                    .remote_id = snapshot.remote_id,
                    .type = snapshot.remote_type,
                    .platform = "WHATSAPP",
                    .name = snapshot.name,
                    .created_at = now,
                    .updated_at = now});
    if (snapshot.remote_type == "GROUP" && !snapshot.members.empty()) {
      std::vector<MembershipRow>& members = memberships[snapshot.remote_id];
      // Clearing makes the last listing of a group win if it appears twice, instead of joining
      // both member lists. Groups without resolved members get no entry at all, so the bulk update
      // is not told to empty them.
      members.clear();
      for (const MemberSnapshot& member : snapshot.members) {
        members.push_back(
            {.member_id = member.remote_id, .is_admin = member.is_admin, .joined_at = now});
      }
    }
    return {};
  });
  if (!rows.empty()) {
    if (auto upserted = sinks_.remotes->UpsertContactSnapshot(ctx, rows); !upserted) {
      log_.Warn("snapshot: upsert failed",
                {{"channelId", channel_text_}, {"error", upserted.error().text()}});
    }
  }
  if (!complete) {
    log_.Warn("snapshot: stream ended early — memberships left unchanged",
              {{"channelId", channel_text_}});
  } else if (!memberships.empty()) {
    if (auto replaced = sinks_.remotes->BulkUpdateMemberships(ctx, channel_text_, memberships);
        !replaced) {
      log_.Warn("snapshot: bulk memberships failed",
                {{"channelId", channel_text_}, {"error", replaced.error().text()}});
    }
  }
  // The rewriting precedes the preview backfill, so that messages just moved to a phone number
  // already stand under it when the previews are filled in.
  NormalizeLIDMessages(ctx);
  if (auto backfilled = sinks_.remotes->BackfillLastMessagePreview(ctx, channel_text_);
      !backfilled) {
    log_.Warn("snapshot: backfill last message preview failed",
              {{"channelId", channel_text_}, {"error", backfilled.error().text()}});
  }
  log_.Info("snapshot: contact projection complete",
            {{"channelId", channel_text_}, {"total", rows.size()}});
  if (sinks_.domain_events != nullptr) {
    // The count is capped before the cast, as a larger size would not fit the event's 32-bit
    // field.
    const auto total = static_cast<std::int32_t>(
        std::min<std::size_t>(rows.size(), std::numeric_limits<std::int32_t>::max()));
    auto event = MakeEvent(
        event_names::kRemotesSynced, channel_id_, owner_id_,
        wire::ChannelRemotesSyncedPayload{
            .channel_id = channel_id_, .owner_id = owner_id_, .total = total, .inserted = total},
        clock_);
    if (auto saved = sinks_.domain_events->Save(ctx, event); !saved) {
      log_.Warn("snapshot: failed to save remotes_synced event",
                {{"channelId", channel_text_}, {"error", saved.error().text()}});
    }
  }
  tasks_.Spawn("avatar hydration", [this, ctx, current_stop = std::move(current_stop),
                                    remote_ids = std::move(remote_ids)](const Context& own) {
    // `current_stop` is called here, inside the task, and not when the task is spawned; this is
    // what lets the hydration pick up a context renewed in between. The task group's stop is
    // joined to it, so the destructor can end the work whatever context the callback returns.
    const CancelScope both(current_stop ? current_stop() : ctx, own.stop_token());
    HydrateContactAvatars(both.context(), remote_ids);
  });
}

void ContactSnapshots::NormalizeLIDMessages(const Context& ctx) {
  if (sinks_.messages == nullptr) return;
  auto lids = sinks_.messages->FindDistinctLIDRemoteIDs(ctx, channel_text_);
  if (!lids) {
    log_.Warn("snapshot: failed to find LID message remote_ids",
              {{"channelId", channel_text_}, {"error", lids.error().text()}});
    return;
  }
  if (lids->empty()) return;
  std::map<std::string, std::string> rewrites;
  for (const std::string& lid : *lids) {
    auto parsed = tamsel::ParseJID(lid);
    if (!parsed || parsed->server != tamsel::kLidServer || !sources_.resolve_pn) continue;
    const tamsel::JID pn = sources_.resolve_pn(ctx, parsed->ToNonAD());
    // The resolver may return the LID itself or an empty address when it knows no number; testing
    // the server rules out both. The key is the id exactly as stored, not the parsed form, so that
    // it matches the stored messages.
    if (pn.server == tamsel::kUserServer) rewrites.emplace(lid, pn.ToNonAD().String());
  }
  if (rewrites.empty()) {
    log_.Info("snapshot: LID messages found but no PN mappings resolved — skipping normalization",
              {{"channelId", channel_text_}, {"lids", lids->size()}});
    return;
  }
  auto rewritten = sinks_.messages->RewriteRemoteIDs(ctx, channel_text_, rewrites);
  if (!rewritten) {
    log_.Warn("snapshot: failed to rewrite LID message remote_ids",
              {{"channelId", channel_text_}, {"error", rewritten.error().text()}});
    return;
  }
  // The messages that changed address are applied to the remotes as well, so that the chats they
  // now belong to take account of them.
  if (!rewritten->empty()) {
    if (auto applied = sinks_.remotes->ApplyHistoricalMessages(ctx, *rewritten); !applied) {
      log_.Warn("snapshot: failed to apply rewritten messages to remote projections",
                {{"channelId", channel_text_}, {"error", applied.error().text()}});
    }
  }
  log_.Info(
      "snapshot: normalized LID messages to PN",
      {{"channelId", channel_text_}, {"lids", rewrites.size()}, {"messages", rewritten->size()}});
}

void ContactSnapshots::HydrateContactAvatars(const Context& ctx,
                                             const std::vector<std::string>& remote_ids) {
  if (sinks_.remotes == nullptr || remote_ids.empty()) return;
  const Stream<AvatarUpdate> updates = HydrateAvatars(ctx, remote_ids);
  std::size_t updated = 0;
  // Ends when the producer closes the stream or the context ends. An empty URL is skipped, so a
  // failed lookup does not wipe an avatar stored earlier.
  while (auto update = updates->Pop(ctx)) {
    if (update->avatar_url.empty()) continue;
    if (auto written =
            sinks_.remotes->UpdateAvatar(ctx, channel_text_, update->remote_id, update->avatar_url);
        !written) {
      log_.Warn("snapshot: update avatar failed", {{"channelId", channel_text_},
                                                   {"remoteId", update->remote_id},
                                                   {"error", written.error().text()}});
    } else {
      ++updated;
    }
  }
  log_.Info("snapshot: avatar hydration complete",
            {{"channelId", channel_text_}, {"total", remote_ids.size()}, {"updated", updated}});
}

}  // namespace ostrel::gateway::whatsapp
