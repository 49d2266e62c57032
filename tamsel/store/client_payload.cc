/*
 * Builds the payload a device sends, starting from a copy of one shared template. A device with a
 * JID adds its user and device numbers; one without adds its registration id, public keys, a hash
 * of the client version and the encoded companion properties. Those properties live in one mutable
 * object for the whole process and are encoded anew for each registration, so a change shows in
 * the next payload built.
 */
#include "tamsel/store/client_payload.h"

#include <openssl/evp.h>

#include <charconv>

#include "tamsel/proto/codec.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace ostrel::tamsel {
namespace {

using WAWebProtobufsWa6::ClientPayload;

// Holds what is the same for every device. The version parts come from kWAVersion, which
// GetClientPayload also hashes, so the announced version and the build hash change together.
ClientPayload MakeBase() {
  ClientPayload payload;
  auto* agent = payload.mutable_useragent();
  agent->set_platform(ClientPayload::UserAgent::WEB);
  agent->mutable_appversion()->set_primary(kWAVersion.parts[0]);
  agent->mutable_appversion()->set_secondary(kWAVersion.parts[1]);
  agent->mutable_appversion()->set_tertiary(kWAVersion.parts[2]);
  agent->set_mcc("000");
  agent->set_mnc("000");
  agent->set_osversion("0.1");
  agent->set_manufacturer("");
  agent->set_device("Desktop");
  agent->set_osbuildnumber("0.1");
  agent->set_releasechannel(ClientPayload::UserAgent::RELEASE);
  agent->set_localelanguageiso6391("en");
  agent->set_localecountryiso31661alpha2("US");
  payload.mutable_webinfo()->set_websubplatform(ClientPayload::WebInfo::WEB_BROWSER);
  payload.set_connecttype(ClientPayload::WIFI_UNKNOWN);
  payload.set_connectreason(ClientPayload::USER_ACTIVATED);
  return payload;
}

WACompanionReg::DeviceProps MakeDeviceProps() {
  WACompanionReg::DeviceProps props;
  props.set_os("tamsel");
  props.mutable_version()->set_primary(0);
  props.mutable_version()->set_secondary(1);
  props.mutable_version()->set_tertiary(0);
  props.set_platformtype(WACompanionReg::DeviceProps::UNKNOWN);
  props.set_requirefullsync(false);
  auto* history = props.mutable_historysyncconfig();
  history->set_storagequotamb(10240);
  history->set_inlineinitialpayloadine2eemsg(true);
  history->set_supportcallloghistory(false);
  history->set_supportbotuseragentchathistory(true);
  history->set_supportcagreactionsandpolls(true);
  history->set_supportbizhostedmsg(true);
  history->set_supportrecentsyncchunkmessagecounttuning(true);
  history->set_supporthostedgroupmsg(true);
  history->set_supportfbidbotchathistory(true);
  history->set_supportmessageassociation(true);
  history->set_supportgrouphistory(true);
  history->set_thumbnailsyncdayslimit(60);
  history->set_supportmanushistory(true);
  history->set_supporthatchhistory(true);
  return props;
}

// The buffer starts at the largest size any OpenSSL digest needs and is then cut to the size
// reported, 16 bytes for MD5.
Bytes Md5(std::string_view text) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr);
  digest.resize(size);
  return digest;
}

}  // namespace

std::string WAVersionContainer::String() const {
  return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

// Built on the first call, which the language makes thread-safe; being const afterwards, it can be
// copied from several threads without a lock.
const ClientPayload& BaseClientPayload() {
  static const ClientPayload base = MakeBase();
  return base;
}

// Only the construction is thread-safe. The reference is writable and has no lock, so a write must
// not overlap a GetClientPayload call that encodes the object.
WACompanionReg::DeviceProps& DevicePropsDefaults() {
  static WACompanionReg::DeviceProps props = MakeDeviceProps();
  return props;
}

Result<ClientPayload> GetClientPayload(const Device& device) {
  ClientPayload payload = BaseClientPayload();
  // One copy taken under the device's lock serves the test and both fields, so the user and device
  // numbers belong to the same JID even if the identity changes meanwhile.
  const JID id = device.GetJID();
  if (!id.IsEmpty()) {
    std::uint64_t user = 0;
    const auto [end, status] =
        std::from_chars(id.user.data(), id.user.data() + id.user.size(), user);
    // Both tests are needed: from_chars stops at the first non-digit and still succeeds, so
    // "123abc" gives 123 with `end` at the "a". An empty user part, or a number beyond 64 bits,
    // sets `status` instead.
    if (status != std::errc() || end != id.user.data() + id.user.size()) {
      return Fail("device JID {} has no numeric user part", id);
    }
    payload.set_username(user);
    payload.set_device(id.device);
    return payload;
  }
  TRY_ASSIGN_PREFIX(const std::string props, Encode(DevicePropsDefaults()),
                    "failed to encode device properties");
  auto* registration = payload.mutable_devicepairingdata();
  registration->set_registrationid(device.registration_id);
  registration->set_identitykey(ToString(device.identity_key.pub));
  registration->set_signedprekeyid(device.signed_pre_key.key_id);
  registration->set_signedprekey(ToString(device.signed_pre_key.pair.pub));
  // Without a signature the field stays unset, and the empty optional is not dereferenced.
  if (device.signed_pre_key.signature) {
    registration->set_signedprekeysignature(ToString(*device.signed_pre_key.signature));
  }
  // The hash covers the dotted text, "2.3000.1038187123", so a change to the format of String()
  // changes it as well.
  registration->set_buildhash(ToString(Md5(kWAVersion.String())));
  registration->set_deviceprops(props);
  return payload;
}

}  // namespace ostrel::tamsel
