#pragma once

// Lookups about other accounts: which numbers are on the service, what a user shows (business
// name, status, picture, devices, LID), and a business's public profile.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tamsel/account/account_link.h"
#include "tamsel/account/profile.h"
#include "tamsel/account/usync.h"

namespace ostrel::tamsel {

struct IsOnWhatsAppResponse {
  // The number as the service echoes it, which is how an entry matches what was asked.
  std::string query;
  JID jid;
  bool is_in = false;
  std::optional<DecodedVerifiedName> verified_name;
};

struct UserInfo {
  std::optional<DecodedVerifiedName> verified_name;
  std::string status;
  std::string picture_id;
  std::vector<JID> devices;
  JID lid;  // empty when the answer has none
};

struct BusinessCategory {
  std::string id;
  std::string name;
};

// One configured day, exactly as the service sends it.
struct BusinessHoursConfig {
  std::string day_of_week;
  std::string mode;
  std::string open_time;
  std::string close_time;
};

struct BusinessProfile {
  JID jid;
  std::string address;
  std::string email;
  std::vector<BusinessCategory> categories;
  std::map<std::string, std::string> profile_options;
  std::string business_hours_time_zone;
  std::vector<BusinessHoursConfig> business_hours;
};

// The "business_profile" element of an answer. Fails only without a usable "jid".
Result<BusinessProfile> ParseBusinessProfile(const Node& node);

// Thread-safe; request and answer only.
class AccountLookups {
 public:
  // `profiles` records the business names that user info reveals; it must outlive this object.
  AccountLookups(AccountLink link, QuerySender sender, ProfileService& profiles);

  // For each number the service answers about, in its order. Numbers go out exactly as given.
  Result<std::vector<IsOnWhatsAppResponse>> IsOnWhatsApp(const Context& ctx,
                                                         const std::vector<std::string>& phones);
  // Also stores every phone-number and LID pair and business name that the answer reveals;
  // a failure to store the pairs is only logged.
  Result<std::map<JID, UserInfo>> GetUserInfo(const Context& ctx, const std::vector<JID>& jids);
  Result<BusinessProfile> GetBusinessProfile(const Context& ctx, const JID& jid);

 private:
  std::optional<DecodedVerifiedName> VerifiedNameOf(const Node& user, const JID& jid) const;

  const AccountLink link_;
  const QuerySender sender_;
  ProfileService& profiles_;
};

}  // namespace ostrel::tamsel
