#pragma once

// The device store of the client: it upgrades the client's tables, makes new devices, loads the
// stored ones with their stores attached, and saves and deletes device rows. One container serves
// one database; its LID map is shared by all its devices. Safe for concurrent use: each operation
// is one statement on the pool.

#include <memory>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/sql/pool.h"
#include "base/time.h"
#include "tamsel/store/device.h"
#include "tamsel/store/sql/lid_map.h"

namespace ostrel::tamsel::sqlstore {

inline constexpr ErrorKind kErrDeviceIDMustBeSet{
    "device JID must be known before accessing database"};
inline constexpr ErrorKind kErrForeignKeysOff{"foreign keys are not enabled"};
inline constexpr ErrorKind kErrUnknownDialect{"unknown SQL dialect"};

// The detail of GetAllDevices' error for a row that could not be read.
struct ReadBeforeError {
  std::vector<std::shared_ptr<Device>> devices;
};

// What GetAllDevices read, also when it failed part way: the devices before the bad row.
std::vector<std::shared_ptr<Device>> DevicesRead(
    const Result<std::vector<std::shared_ptr<Device>>>& listed);

class Container : public DeviceContainer, public std::enable_shared_from_this<Container> {
 public:
  // `dialect` names the database's kind: only SQLite ("sqlite", "sqlite3", "litestream") is
  // supported. `pool` and `clock` must outlive the container and its devices.
  static Result<std::shared_ptr<Container>> NewWithDB(sql::Pool& pool, std::string_view dialect,
                                                      Logger log,
                                                      const Clock& clock = SystemClock());

  // Refuses, changing nothing, unless the pool's connections enforce foreign keys: deleting a
  // device relies on their cascades.
  Result<void> Upgrade(const Context& ctx);

  // Every stored device, in the table's order. A row that cannot be read ends the list there:
  // the error then carries the devices read before it (ReadBeforeError), so that one bad row does
  // not hide the others.
  Result<std::vector<std::shared_ptr<Device>>> GetAllDevices(const Context& ctx);
  // The first stored device, or a new unsaved one.
  Result<std::shared_ptr<Device>> GetFirstDevice(const Context& ctx);
  // Null when there is no such device.
  Result<std::shared_ptr<Device>> GetDevice(const Context& ctx, const JID& jid);
  // Fresh keys, no JID, nothing written.
  std::shared_ptr<Device> NewDevice();

  // The first save writes the keys and the signed identity; later ones only the LID, platform and
  // names. A device is attached to its stores once its row is written.
  Result<void> PutDevice(const Context& ctx, Device& device) override;
  // The cascades take the device's rows in every table but the privacy tokens and the LID map.
  Result<void> DeleteDevice(const Context& ctx, Device& device) override;
  // Deletes the row of the device's address, as DeleteDevice does, and writes the device whole,
  // in one transaction.
  Result<void> PutPairedDevice(const Context& ctx, Device& device) override;
  Result<void> Transact(const Context& ctx,
                        const std::function<Result<void>(const Context&)>& work) override;

  const std::shared_ptr<CachedLIDMap>& LIDMap() const { return lid_map_; }

  // For NewWithDB only: a container must be shared, since its devices keep it.
  struct Private {};
  Container(Private, sql::Pool& pool, Logger log, const Clock& clock);

 private:
  struct Row;

  void Attach(Device& device);
  Result<std::shared_ptr<Device>> Read(const Row& row);

  sql::Pool& pool_;
  const Logger log_;
  const Clock& clock_;
  const std::shared_ptr<CachedLIDMap> lid_map_;
};

}  // namespace ostrel::tamsel::sqlstore
