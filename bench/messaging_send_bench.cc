// What encrypting one message for 1,000 devices costs beside encrypting it for 100, with every
// session known: the sessions are read in one query and written in one transaction, so the cost
// should grow with the devices and no faster. Fails when 1,000 devices cost more than 12 times
// 100.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "bench/collect_times.h"
#include "tamsel/messaging/device_encryptor.h"
#include "tamsel/store/sql/container.h"
#include "tamsel/types/service.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::tamsel {
namespace {

using test::Must;

// The sender is user 1 and the recipients count up from 1000, so no recipient has the sender's
// address.
JID Phone(int user) {
  return JID{.user = std::to_string(user), .device = 1, .server = std::string(kUserServer)};
}

// One sender and `count` recipient devices in one database, with sessions started already.
struct Fanout {
  explicit Fanout(int count) {
    container = Must(sqlstore::Container::NewWithDB(*pool, "sqlite", Logger()));
    // Brings the schema up to date before Pair saves the first device.
    Must(container->Upgrade({}));
    sender = Pair(Phone(1));
    for (int i = 0; i < count; ++i) {
      const JID jid = Phone(1000 + i);
      devices.push_back(jid);
      peers[jid] = Pair(jid);
    }
    // The encryptor works on the sender and locks held here and calls back for the bundles of the
    // devices it names. The callback captures this, so a Fanout must stay where it was built; at()
    // throws for a device that is not among the peers.
    encryptor = std::make_unique<DeviceEncryptor>(
        *sender, locks,
        [this](const Context&, const std::vector<JID>& wanted) {
          std::map<JID, PreKeyBundle> bundles;
          for (const JID& jid : wanted) bundles[jid] = BundleOf(*peers.at(jid), jid);
          return bundles;
        },
        Logger(), DeviceEncryptor::Settings{});
    // Starts the sessions for all the devices during set-up, so the timed loop measures sending
    // over sessions that already exist.
    Must(encryptor->EncryptForDevices({}, devices, "first", ToBytes("hello"), {}, {}));
  }

  // Sender and recipients all go through the same container, and so into one database.
  std::shared_ptr<Device> Pair(const JID& id) {
    std::shared_ptr<Device> device = container->NewDevice();
    device->SetIdentity({.id = id,
                         .account = SignedDeviceIdentity{.account_signature_key = Bytes(32, 3),
                                                         .account_signature = Bytes(64, 4),
                                                         .device_signature = Bytes(64, 5)}});
    Must(device->Save({}));
    return device;
  }

  // Each call generates a new one-time pre-key, while the signed pre-key and identity key are the
  // device's lasting ones. The signature is dereferenced, so it must be set.
  static PreKeyBundle BundleOf(Device& device, const JID& id) {
    const PreKey one_time = Must(device.PreKeys()->GenOnePreKey({}));
    return {.registration_id = device.registration_id,
            .device_id = id.device,
            .pre_key_id = one_time.key_id,
            .pre_key_public = one_time.pair.pub,
            .signed_pre_key_id = device.signed_pre_key.key_id,
            .signed_pre_key_public = device.signed_pre_key.pair.pub,
            .signed_pre_key_signature = *device.signed_pre_key.signature,
            .identity_key = device.identity_key.pub};
  }

  // Members are built from the top and destroyed from the bottom: the pool needs the folder, and
  // the encryptor goes before the locks and the sender it uses.
  test::TempDir dir;
  std::unique_ptr<sql::Pool> pool =
      Must(sql::Pool::Open({}, {{.path = dir / "client.db", .foreign_keys = true}}));
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<Device> sender;
  std::vector<JID> devices;
  std::map<JID, std::shared_ptr<Device>> peers;
  SessionLocks locks;
  std::unique_ptr<DeviceEncryptor> encryptor;
};

void EncryptForDevices(benchmark::State& state) {
  // The argument is the number of devices. Pairing them and starting their sessions happens here,
  // outside the timing.
  Fanout fanout(static_cast<int>(state.range(0)));
  const Bytes plaintext(200, 'x');
  for (auto _ : state) {
    auto encrypted =
        fanout.encryptor->EncryptForDevices({}, fanout.devices, "id", plaintext, {}, {});
    // An error or a short list is reported instead of timed, since leaving devices out would make
    // the run look cheaper than it is.
    if (!encrypted || encrypted->participants.size() != fanout.devices.size()) {
      state.SkipWithError("a device was left out");
    }
    benchmark::DoNotOptimize(encrypted);
  }
}
// The two sizes are what main compares; each runs for at least a second, so the quicker one is
// averaged over more iterations.
BENCHMARK(EncryptForDevices)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace
}  // namespace ostrel::tamsel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Keeps the times of the run, so it is passed as the reporter and asked only afterwards.
  ostrel::bench::CollectTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double hundred = reporter.Time("EncryptForDevices/100");
  const double thousand = reporter.Time("EncryptForDevices/1000");
  if (hundred <= 0 || thousand <= 0) return 0;  // filtered out
  // Cost in step with the devices gives 10, so 12 leaves some room for noise, while quadratic
  // growth would give about 100. For example, 4 ms and 44 ms give 11 and pass; 4 ms and 50 ms give
  // 12.5 and fail.
  const double ratio = thousand / hundred;
  std::printf("encrypting for 1,000 devices: %.2f times 100 devices (at most 12)\n", ratio);
  return ratio <= 12 ? 0 : 1;
}
