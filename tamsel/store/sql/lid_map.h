#pragma once

// The mapping between users' phone-number JIDs and their LIDs, shared by every device of a
// database: the table tamsel_lid_map, with both directions cached in memory. Keys and values are
// user parts only; a result takes the asked JID's device number. Safe for concurrent use.

#include <map>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/sql/pool.h"
#include "tamsel/store/stores.h"

namespace ostrel::tamsel::sqlstore {

class CachedLIDMap : public LIDStore {
 public:
  // `pool` must outlive the map.
  CachedLIDMap(sql::Pool& pool, Logger log) : pool_(pool), log_(std::move(log)) {}

  // Fails for a JID that is not on the phone-number server.
  Result<JID> GetLIDForPN(const Context& ctx, const JID& pn) override;
  // JIDs on other servers are left out of the result; so are those without a mapping.
  Result<std::map<JID, JID>> GetManyLIDsForPNs(const Context& ctx,
                                               const std::vector<JID>& pns) override;
  // Fails for a JID that is not on the LID server.
  Result<JID> GetPNForLID(const Context& ctx, const JID& lid) override;

  // Entries on the wrong servers are skipped (and logged), repeats and known pairs too; the rest
  // is written in one transaction, all or nothing.
  Result<void> PutManyLIDMappings(const Context& ctx,
                                  const std::vector<LIDMapping>& mappings) override;
  // Fails for a pair on the wrong servers. A pair replaces any other pair of either of its JIDs.
  Result<void> PutLIDMapping(const Context& ctx, const JID& lid, const JID& pn) override;

  // Loads the whole table, after which a user missing from the cache has no mapping.
  Result<void> FillCache(const Context& ctx);

 private:
  using Cache = std::unordered_map<std::string, std::string>;

  Result<JID> Lookup(const Context& ctx, const JID& source, std::string_view target_server,
                     std::string_view query, Cache& forward, Cache& backward);
  // Writes the pairs in one transaction, then brings the caches in line; the caller holds mutex_.
  Result<void> WritePairs(const Context& ctx, const std::vector<LIDMapping>& pairs);
  // Whether the pair is cached exactly so; the caller holds mutex_.
  bool Known(const LIDMapping& pair) const;

  sql::Pool& pool_;
  const Logger log_;
  mutable std::shared_mutex mutex_;
  // An empty value is a miss that the database confirmed.
  Cache pn_to_lid_;      // guarded by mutex_
  Cache lid_to_pn_;      // guarded by mutex_
  bool filled_ = false;  // guarded by mutex_
};

}  // namespace ostrel::tamsel::sqlstore
