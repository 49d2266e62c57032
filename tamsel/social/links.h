#pragma once

// The service's public links: business message links (a chat with a business, optionally with a
// prepared message) and contact QR links, resolved to whom they lead; and the own contact QR code.
//
// A link is taken as a bare code or as "https://<host>/<path>/<code>" on the short-link host or
// the API host of ServiceSettings, exactly so: another scheme or letter case stays in the code.
// A link that does not exist or was revoked fails with the friendly error of its kind, which also
// matches kErrIQNotFound. Thread-safe; each call blocks until the answer or the end of the wait.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

class Client;

struct BusinessMessageLinkTarget {
  JID jid;
  std::string push_name;
  std::string verified_name;
  bool is_signed = false;
  std::string verified_level;
  std::string message;  // what the link prefills
};

struct ContactQRLinkTarget {
  JID jid;
  std::string type;
  std::string push_name;
};

// A resolved target that the answer left incomplete comes with the attribute errors.
template <typename Target>
struct Resolved {
  Target target;
  // Set when a required attribute was missing or of the wrong kind; `target` is then partial.
  std::optional<Error> incomplete;
};

class Links {
 public:
  explicit Links(Client& client) : client_(client) {}

  Result<Resolved<BusinessMessageLinkTarget>> ResolveBusinessMessageLink(const Context& ctx,
                                                                         std::string_view code);
  Result<Resolved<ContactQRLinkTarget>> ResolveContactQRLink(const Context& ctx,
                                                             std::string_view code);
  // The own contact QR code (the bare code, not a link), revoked first when `revoke` is set.
  Result<std::string> GetContactQRLink(const Context& ctx, bool revoke);

  // The code of a link: the short-link prefix of `path` removed once, then the API-host one.
  std::string LinkCode(std::string_view code, std::string_view path) const;

 private:
  Client& client_;
};

}  // namespace ostrel::tamsel
