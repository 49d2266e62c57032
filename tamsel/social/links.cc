/*
 * Resolves link codes, and fetches the own one, through "w:qr" info queries. Both resolvers strip
 * the link with LinkCode, get the "qr" node from QueryCode and read it with an attribute reader
 * that collects errors instead of stopping, so that a partial target can be returned beside them.
 * GetContactQRLink sends its own query and treats an attribute error as a failure.
 */
#include "tamsel/social/links.h"

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/client.h"
#include "tamsel/social/answer.h"

namespace ostrel::tamsel {
namespace {

// Narrows the caller's view in place without copying text; a code without the prefix stays as it
// is.
void RemovePrefix(std::string_view& code, const std::string& prefix) {
  if (code.starts_with(prefix)) code.remove_prefix(prefix.size());
}

// The answer's "qr" node, with "not found" turned into `friendly`.
Result<Node> QueryCode(Client& client, const Context& ctx, std::string_view code,
                       const ErrorKind& friendly, std::string_view place) {
  Result<Node> answer =
      client.SendIQ(ctx, {.xmlns = "w:qr",
                          .type = "get",
                          .content = std::vector{MakeNode("qr", {{"code", std::string(code)}})}});
  // The error is examined here rather than passed straight on, because "not found" alone gets the
  // friendly kind.
  if (!answer) {
    if (answer.error().Is(kErrIQNotFound)) return Fail(Error(friendly).CausedBy(answer.error()));
    return Fail(answer.error());
  }
  TRY_ASSIGN(const Node* qr, social::RequireChild(*answer, "qr", place));
  // Returned as a copy, since `qr` points into `answer`, which ends with this function.
  return *qr;
}

// The reader gathers errors as attributes are read, so this has to be called after the last
// required read.
std::optional<Error> Incomplete(const AttrUtility& attrs) {
  if (attrs.OK()) return std::nullopt;
  return attrs.Errors().AsError();
}

}  // namespace

std::string Links::LinkCode(std::string_view code, std::string_view path) const {
  RemovePrefix(code, "https://" + client_.service.short_link_host + std::string(path));
  RemovePrefix(code, "https://" + client_.service.api_host + std::string(path));
  return std::string(code);
}

Result<Resolved<BusinessMessageLinkTarget>> Links::ResolveBusinessMessageLink(
    const Context& ctx, std::string_view code) {
  TRY_ASSIGN(const Node qr,
             QueryCode(client_, ctx, LinkCode(code, "/message/"), kErrBusinessMessageLinkNotFound,
                       "response to business message link query"));
  Resolved<BusinessMessageLinkTarget> resolved;
  BusinessMessageLinkTarget& target = resolved.target;
  AttrUtility attrs = AttrGetter(qr);
  target.jid = attrs.Jid("jid");
  target.push_name = attrs.String("notify");
  if (const auto [message, found] = qr.GetOptionalChildByTag({"message"}); found) {
    target.message = social::ContentText(*message);
  }
  if (const auto [business, found] = qr.GetOptionalChildByTag({"business"}); found) {
    // A separate reader, whose errors are not passed to Incomplete: a flaw in the business details
    // does not mark the target as incomplete.
    AttrUtility business_attrs = AttrGetter(*business);
    target.is_signed = business_attrs.OptionalBool("is_signed");
    target.verified_name = business_attrs.OptionalString("verified_name");
    target.verified_level = business_attrs.OptionalString("verified_level");
  }
  resolved.incomplete = Incomplete(attrs);
  return resolved;
}

Result<Resolved<ContactQRLinkTarget>> Links::ResolveContactQRLink(const Context& ctx,
                                                                  std::string_view code) {
  TRY_ASSIGN(const Node qr, QueryCode(client_, ctx, LinkCode(code, "/qr/"),
                                      kErrContactQRLinkNotFound, "response to contact link query"));
  Resolved<ContactQRLinkTarget> resolved;
  AttrUtility attrs = AttrGetter(qr);
  resolved.target.jid = attrs.Jid("jid");
  // Optional here, unlike in a business link, so a contact without a name still counts as
  // complete.
  resolved.target.push_name = attrs.OptionalString("notify");
  resolved.target.type = attrs.String("type");
  resolved.incomplete = Incomplete(attrs);
  return resolved;
}

Result<std::string> Links::GetContactQRLink(const Context& ctx, bool revoke) {
  TRY_ASSIGN(
      const Node answer,
      client_.SendIQ(ctx, {.xmlns = "w:qr",
                           .type = "set",
                           .content = std::vector{MakeNode(
                               "qr", {{"type", std::string("contact")},
                                      {"action", std::string(revoke ? "revoke" : "get")}})}}));
  TRY_ASSIGN(const Node* qr,
             social::RequireChild(answer, "qr", "response to own contact link fetch"));
  AttrUtility attrs = AttrGetter(*qr);
  std::string code = attrs.String("code");
  // Without the code there is nothing partial to return, so the attribute error fails the call.
  TRY(attrs.Error());
  return code;
}

}  // namespace ostrel::tamsel
