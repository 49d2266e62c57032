#include "tamsel/store/sql/lid_map.h"

#include <mutex>
#include <set>

#include "tamsel/store/sql/lists.h"
#include "tamsel/types/service.h"

namespace ostrel::tamsel::sqlstore {
namespace {

bool IsPN(const JID& jid) { return jid.server == kUserServer; }
bool IsLID(const JID& jid) { return jid.server == kLidServer; }

JID WithUser(const JID& asked, std::string user, std::string_view server) {
  return JID{.user = std::move(user), .device = asked.device, .server = std::string(server)};
}

Result<void> CheckPair(const JID& lid, const JID& pn) {
  if (!IsLID(lid) || !IsPN(pn)) return Fail("invalid PutLIDMapping call {}/{}", lid, pn);
  return {};
}

}  // namespace

Result<JID> CachedLIDMap::GetLIDForPN(const Context& ctx, const JID& pn) {
  if (!IsPN(pn)) return Fail("invalid GetLIDForPN call with non-PN JID {}", pn);
  return Lookup(ctx, pn, kLidServer, "SELECT lid FROM tamsel_lid_map WHERE pn = ?1", pn_to_lid_,
                lid_to_pn_);
}

Result<JID> CachedLIDMap::GetPNForLID(const Context& ctx, const JID& lid) {
  if (!IsLID(lid)) return Fail("invalid GetPNForLID call with non-LID JID {}", lid);
  return Lookup(ctx, lid, kUserServer, "SELECT pn FROM tamsel_lid_map WHERE lid = ?1", lid_to_pn_,
                pn_to_lid_);
}

Result<JID> CachedLIDMap::Lookup(const Context& ctx, const JID& source,
                                 std::string_view target_server, std::string_view query,
                                 Cache& forward, Cache& backward) {
  {
    const std::shared_lock lock(mutex_);
    auto it = forward.find(source.user);
    if (it != forward.end() || filled_) {
      if (it == forward.end() || it->second.empty()) return JID{};
      return WithUser(source, it->second, target_server);
    }
  }
  const std::unique_lock lock(mutex_);
  TRY_ASSIGN(const std::optional<std::string> found,
             pool_.QueryRow<std::string>(ctx, query, source.user));
  std::string target = found.value_or("");
  forward[source.user] = target;
  if (target.empty()) return JID{};
  backward[target] = source.user;
  return WithUser(source, std::move(target), target_server);
}

Result<std::map<JID, JID>> CachedLIDMap::GetManyLIDsForPNs(const Context& ctx,
                                                           const std::vector<JID>& pns) {
  std::map<JID, JID> result;
  std::map<std::string, std::vector<const JID*>> missing;
  {
    const std::shared_lock lock(mutex_);
    for (const JID& pn : pns) {
      if (!IsPN(pn)) continue;
      auto it = pn_to_lid_.find(pn.user);
      if (it != pn_to_lid_.end() && !it->second.empty()) {
        result[pn] = WithUser(pn, it->second, kLidServer);
      } else if (!filled_) {
        // A confirmed miss is asked again: the mapping may have arrived since.
        missing[pn.user].push_back(&pn);
      }
    }
  }
  if (missing.empty()) return result;

  const std::unique_lock lock(mutex_);
  std::vector<std::string> users;
  users.reserve(missing.size());
  for (const auto& [user, asked] : missing) users.push_back(user);
  TRY_ASSIGN(
      const auto rows,
      (pool_.Query<std::string, std::string>(
          ctx, "SELECT lid, pn FROM tamsel_lid_map WHERE pn IN (SELECT value FROM json_each(?1))",
          JsonList(users))));
  for (const auto& [lid, pn] : rows) {
    pn_to_lid_[pn] = lid;
    lid_to_pn_[lid] = pn;
    for (const JID* asked : missing[pn]) result[*asked] = WithUser(*asked, lid, kLidServer);
  }
  return result;
}

bool CachedLIDMap::Known(const LIDMapping& pair) const {
  auto it = pn_to_lid_.find(pair.pn.user);
  return it != pn_to_lid_.end() && it->second == pair.lid.user;
}

Result<void> CachedLIDMap::PutLIDMapping(const Context& ctx, const JID& lid, const JID& pn) {
  TRY(CheckPair(lid, pn));
  const std::unique_lock lock(mutex_);
  const LIDMapping pair{.lid = lid, .pn = pn};
  if (Known(pair)) return {};
  return WritePairs(ctx, {pair});
}

Result<void> CachedLIDMap::PutManyLIDMappings(const Context& ctx,
                                              const std::vector<LIDMapping>& mappings) {
  const std::unique_lock lock(mutex_);
  std::vector<LIDMapping> pairs;
  std::set<std::pair<std::string, std::string>> seen;
  for (const LIDMapping& pair : mappings) {
    if (!IsLID(pair.lid) || !IsPN(pair.pn)) {
      log_.Debug("Ignoring invalid entry in PutManyLIDMappings",
                 {{"entry_lid", pair.lid}, {"entry_pn", pair.pn}});
      continue;
    }
    if (Known(pair) || !seen.emplace(pair.lid.user, pair.pn.user).second) continue;
    pairs.push_back(pair);
  }
  if (pairs.empty()) return {};
  return WritePairs(ctx, pairs);
}

Result<void> CachedLIDMap::WritePairs(const Context& ctx, const std::vector<LIDMapping>& pairs) {
  // Inside a caller's transaction the write may still be rolled back, so nothing is cached; the
  // entries it touches are dropped instead, to be read again once it has settled.
  const bool own_transaction = pool_.Joined(ctx) == nullptr;
  TRY(pool_.Transact(ctx, [&](const Context& tx) -> Result<void> {
    for (const LIDMapping& pair : pairs) {
      TRY(CheckPair(pair.lid, pair.pn));
      TRY(pool_.Exec(tx, "DELETE FROM tamsel_lid_map WHERE lid <> ?1 AND pn = ?2", pair.lid.user,
                     pair.pn.user));
      TRY(pool_.Exec(tx,
                     "INSERT INTO tamsel_lid_map (lid, pn) VALUES (?1, ?2) "
                     "ON CONFLICT (lid) DO UPDATE SET pn = excluded.pn "
                     "WHERE tamsel_lid_map.pn <> excluded.pn",
                     pair.lid.user, pair.pn.user));
    }
    return {};
  }));
  for (const LIDMapping& pair : pairs) {
    const std::string& lid = pair.lid.user;
    const std::string& pn = pair.pn.user;
    // The pairs that this one displaced answer no more.
    if (auto old = pn_to_lid_.find(pn); old != pn_to_lid_.end() && old->second != lid) {
      lid_to_pn_.erase(old->second);
    }
    if (auto old = lid_to_pn_.find(lid); old != lid_to_pn_.end() && old->second != pn) {
      pn_to_lid_.erase(old->second);
    }
    if (own_transaction) {
      pn_to_lid_[pn] = lid;
      lid_to_pn_[lid] = pn;
    } else {
      pn_to_lid_.erase(pn);
      lid_to_pn_.erase(lid);
    }
  }
  if (!own_transaction) filled_ = false;
  return {};
}

Result<void> CachedLIDMap::FillCache(const Context& ctx) {
  const std::unique_lock lock(mutex_);
  TRY_ASSIGN(const auto rows,
             (pool_.Query<std::string, std::string>(ctx, "SELECT lid, pn FROM tamsel_lid_map")));
  for (const auto& [lid, pn] : rows) {
    pn_to_lid_[pn] = lid;
    lid_to_pn_[lid] = pn;
  }
  filled_ = true;
  return {};
}

}  // namespace ostrel::tamsel::sqlstore
