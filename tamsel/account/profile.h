#pragma once

// How other accounts present themselves: profile pictures, push names and verified business
// names.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tamsel/account/account_link.h"
#include "tamsel/messaging/message_node.h"
#include "tamsel/types/profile_picture.h"

namespace ostrel::tamsel {

// The options of a picture request; all may be left empty.
struct GetProfilePictureParams {
  bool preview = false;       // the small preview instead of the full image
  std::string existing_id;    // the id already held: an unchanged picture answers nothing
  bool is_community = false;  // ask about a community, through the group namespace
  JID common_gid;             // a group shared with the user
  std::string invite_code;
  std::string persona_id;  // a bot persona
};

// A business's verified-name certificate, decoded, as messages carry it too.
using DecodedVerifiedName = VerifiedName;

// One push name of a history sync: a JID's text form and the name.
struct HistoryPushName {
  std::string id;
  std::string push_name;
};

// The verified name in a user-sync result's "business" node; nothing for other nodes.
Result<std::optional<DecodedVerifiedName>> ParseVerifiedName(const Node& business);

// Thread-safe; holds no state of its own.
class ProfileService {
 public:
  explicit ProfileService(AccountLink link);

  // The user's, group's or community's picture. Nothing (and no error) when `existing_id` is
  // still current. Fails with kErrProfilePictureUnauthorized when it is hidden from the account
  // and kErrProfilePictureNotSet when there is none (both also matching the query's error where
  // one came). An answer missing required attributes gives the filled part too, as the error's
  // detail (error.As<ProfilePictureInfo>()).
  Result<std::optional<ProfilePictureInfo>> GetProfilePictureInfo(
      const Context& ctx, const JID& jid, const GetProfilePictureParams& params = {});

  // Stores a contact's push name under the plain user and its other address, announcing a
  // change. `jid_alt` may be empty: it is then looked up. Failures are only logged.
  void UpdatePushName(const Context& ctx, const JID& user, const JID& jid_alt,
                      std::shared_ptr<const MessageInfo> message, const std::string& name);
  // The same for a verified business name. It is stored under the plain user, where contact
  // lookups find it, while the event names the address it came from.
  void UpdateBusinessName(const Context& ctx, const JID& user, const JID& jid_alt,
                          std::shared_ptr<const MessageInfo> message, const std::string& name);
  // The push names of a history sync, stored without events; "-" means none.
  void HandleHistoricalPushNames(const Context& ctx, const std::vector<HistoryPushName>& names);

 private:
  struct NameKind;
  // Saves under `user` and, when it changed, under the alternate address (looked up when empty).
  // The change, or nothing when the name was unchanged or could not be saved.
  std::optional<NameChange> SaveName(const Context& ctx, const NameKind& kind, const JID& user,
                                     JID& alt, const std::string& name);

  const AccountLink link_;
};

}  // namespace ostrel::tamsel
