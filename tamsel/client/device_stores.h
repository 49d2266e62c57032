/*
 * Adapters that implement the contact, privacy-token and LID store interfaces on top of a shared
 * Device. A call asks the Device for its store of that kind, forwards the arguments unchanged and
 * returns that store's Result as it is, errors included. The adapters hold nothing but the Device
 * pointer, so two calls in a row can reach different stores if the Device's store is replaced
 * between them.
 */
#pragma once

// Stores that always reach the device's current ones. Pairing and deletion replace a device's
// stores while components built once keep a reference, so these look them up on every call.

#include <memory>

#include "tamsel/store/device.h"

namespace ostrel::tamsel {

class DeviceContactStore final : public ContactStore {
 public:
  // `device` must not be null: the methods dereference it without a check.
  explicit DeviceContactStore(std::shared_ptr<Device> device) : device_(std::move(device)) {}

  Result<NameChange> PutPushName(const Context& ctx, const JID& user,
                                 const std::string& name) override {
    return device_->Contacts()->PutPushName(ctx, user, name);
  }
  Result<NameChange> PutBusinessName(const Context& ctx, const JID& user,
                                     const std::string& name) override {
    return device_->Contacts()->PutBusinessName(ctx, user, name);
  }
  Result<void> PutContactName(const Context& ctx, const JID& user, const std::string& first_name,
                              const std::string& full_name) override {
    return device_->Contacts()->PutContactName(ctx, user, first_name, full_name);
  }
  // The whole batch goes to one store in one call. Looping over PutContactName here would look the
  // store up for each entry and could split a batch across a replacement.
  Result<void> PutAllContactNames(const Context& ctx,
                                  const std::vector<ContactEntry>& contacts) override {
    return device_->Contacts()->PutAllContactNames(ctx, contacts);
  }
  Result<void> PutManyRedactedPhones(const Context& ctx,
                                     const std::vector<RedactedPhoneEntry>& entries) override {
    return device_->Contacts()->PutManyRedactedPhones(ctx, entries);
  }
  Result<ContactInfo> GetContact(const Context& ctx, const JID& user) override {
    return device_->Contacts()->GetContact(ctx, user);
  }
  Result<std::map<JID, ContactInfo>> GetAllContacts(const Context& ctx) override {
    return device_->Contacts()->GetAllContacts(ctx);
  }

 private:
  // The pointer is const, the Device behind it is not: the adapter keeps the same Device alive for
  // its whole life while that Device's stores may change.
  const std::shared_ptr<Device> device_;
};

class DevicePrivacyTokenStore final : public PrivacyTokenStore {
 public:
  explicit DevicePrivacyTokenStore(std::shared_ptr<Device> device) : device_(std::move(device)) {}

  Result<void> PutPrivacyTokens(const Context& ctx,
                                const std::vector<PrivacyToken>& tokens) override {
    return device_->PrivacyTokens()->PutPrivacyTokens(ctx, tokens);
  }
  // There are two layers of outcome: a failed Result means the lookup itself failed, an empty
  // optional that it worked and found no token.
  Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context& ctx,
                                                      const JID& user) override {
    return device_->PrivacyTokens()->GetPrivacyToken(ctx, user);
  }
  Result<std::int64_t> DeleteExpiredPrivacyTokens(const Context& ctx, Time cutoff) override {
    return device_->PrivacyTokens()->DeleteExpiredPrivacyTokens(ctx, cutoff);
  }

 private:
  const std::shared_ptr<Device> device_;
};

// Must not be set as the LID store of its own Device, since LIDs() would then return this adapter
// and each call would recurse without end.
class DeviceLIDStore final : public LIDStore {
 public:
  explicit DeviceLIDStore(std::shared_ptr<Device> device) : device_(std::move(device)) {}

  Result<JID> GetLIDForPN(const Context& ctx, const JID& pn) override {
    return device_->LIDs()->GetLIDForPN(ctx, pn);
  }
  Result<std::map<JID, JID>> GetManyLIDsForPNs(const Context& ctx,
                                               const std::vector<JID>& pns) override {
    return device_->LIDs()->GetManyLIDsForPNs(ctx, pns);
  }
  Result<JID> GetPNForLID(const Context& ctx, const JID& lid) override {
    return device_->LIDs()->GetPNForLID(ctx, lid);
  }
  Result<void> PutManyLIDMappings(const Context& ctx,
                                  const std::vector<LIDMapping>& mappings) override {
    return device_->LIDs()->PutManyLIDMappings(ctx, mappings);
  }
  // The LID comes first, then the number. Both are JIDs, so swapped arguments would still compile.
  Result<void> PutLIDMapping(const Context& ctx, const JID& lid, const JID& pn) override {
    return device_->LIDs()->PutLIDMapping(ctx, lid, pn);
  }

 private:
  const std::shared_ptr<Device> device_;
};

}  // namespace ostrel::tamsel
