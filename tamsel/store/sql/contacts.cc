// Names learnt for other users, with a cache in front, and the local settings of chats.

#include <set>

#include "base/json/writer.h"
#include "tamsel/store/sql/sql_store.h"

namespace ostrel::tamsel::sqlstore {
namespace {

// Keeps the first entry of each JID, warning of the others.
template <typename Entry>
std::vector<const Entry*> FirstOfEach(const std::vector<Entry>& entries, const Logger& log,
                                      std::string_view what) {
  std::vector<const Entry*> unique;
  std::set<JID> seen;
  for (const Entry& entry : entries) {
    if (seen.insert(entry.jid).second) unique.push_back(&entry);
  }
  if (unique.size() < entries.size()) {
    log.Warnf("{} duplicate contacts found in {}", entries.size() - unique.size(), what);
  }
  return unique;
}

// Rows of texts as one JSON list of lists, for json_each.
template <typename Entry, typename Columns>
Result<std::string> TextRows(const std::vector<const Entry*>& entries, Columns columns) {
  json::Writer rows;
  rows.BeginArray();
  for (const Entry* entry : entries) {
    rows.BeginArray();
    for (const std::string& text : columns(*entry)) rows.String(text);
    rows.EndArray();
  }
  rows.EndArray();
  return std::move(rows).Finish();
}

constexpr std::int64_t kMutedForeverValue = -1;

}  // namespace

Result<ContactInfo*> SQLStore::CachedContact(const Context& ctx, const JID& user) {
  if (auto it = contacts_.find(user); it != contacts_.end()) return &it->second;
  TRY_ASSIGN(const auto row,
             (pool_.QueryRow<std::optional<std::string>, std::optional<std::string>,
                             std::optional<std::string>, std::optional<std::string>,
                             std::optional<std::string>>(
                 ctx,
                 "SELECT first_name, full_name, push_name, business_name, redacted_phone "
                 "FROM tamsel_contacts WHERE our_jid = ?1 AND their_jid = ?2",
                 jid_, user.String())));
  ContactInfo info;
  if (row) {
    const auto& [first, full, push, business, redacted] = *row;
    info = {.found = true,
            .first_name = first.value_or(""),
            .full_name = full.value_or(""),
            .push_name = push.value_or(""),
            .business_name = business.value_or(""),
            .redacted_phone = redacted.value_or("")};
  }
  return &contacts_.insert_or_assign(user, std::move(info)).first->second;
}

Result<ContactInfo> SQLStore::GetContact(const Context& ctx, const JID& user) {
  const std::lock_guard lock(contact_mutex_);
  TRY_ASSIGN(const ContactInfo* info, CachedContact(ctx, user));
  return *info;
}

Result<NameChange> SQLStore::PutName(const Context& ctx, const JID& user, const std::string& name,
                                     std::string ContactInfo::* field, std::string_view column) {
  const std::lock_guard lock(contact_mutex_);
  TRY_ASSIGN(ContactInfo* const info, CachedContact(ctx, user));
  if (info->*field == name) return NameChange{};
  TRY(pool_.Exec(ctx,
                 fmt::format("INSERT INTO tamsel_contacts (our_jid, their_jid, {0}) "
                             "VALUES (?1, ?2, ?3) ON CONFLICT (our_jid, their_jid) "
                             "DO UPDATE SET {0} = excluded.{0}",
                             column),
                 jid_, user.String(), name));
  NameChange change{.changed = true, .previous = std::move(info->*field)};
  info->*field = name;
  info->found = true;
  return change;
}

Result<NameChange> SQLStore::PutPushName(const Context& ctx, const JID& user,
                                         const std::string& name) {
  return PutName(ctx, user, name, &ContactInfo::push_name, "push_name");
}

Result<NameChange> SQLStore::PutBusinessName(const Context& ctx, const JID& user,
                                             const std::string& name) {
  return PutName(ctx, user, name, &ContactInfo::business_name, "business_name");
}

Result<void> SQLStore::PutContactName(const Context& ctx, const JID& user,
                                      const std::string& first_name, const std::string& full_name) {
  const std::lock_guard lock(contact_mutex_);
  TRY_ASSIGN(ContactInfo* const info, CachedContact(ctx, user));
  if (info->first_name == first_name && info->full_name == full_name) return {};
  TRY(pool_.Exec(ctx,
                 "INSERT INTO tamsel_contacts (our_jid, their_jid, first_name, full_name) "
                 "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (our_jid, their_jid) DO UPDATE SET "
                 "first_name = excluded.first_name, full_name = excluded.full_name",
                 jid_, user.String(), first_name, full_name));
  info->first_name = first_name;
  info->full_name = full_name;
  info->found = true;
  return {};
}

Result<void> SQLStore::PutAllContactNames(const Context& ctx,
                                          const std::vector<ContactEntry>& contacts) {
  if (contacts.empty()) return {};
  const auto unique = FirstOfEach(contacts, log_, "PutAllContactNames");
  TRY_ASSIGN(const std::string rows, TextRows(unique, [](const ContactEntry& entry) {
               return std::array{entry.jid.String(), entry.first_name, entry.full_name};
             }));
  // One statement for the whole list, so that it is written all or not at all.
  TRY(pool_.Exec(ctx,
                 "INSERT INTO tamsel_contacts (our_jid, their_jid, first_name, full_name) "
                 "SELECT ?1, value ->> 0, value ->> 1, value ->> 2 FROM json_each(?2) WHERE true "
                 "ON CONFLICT (our_jid, their_jid) DO UPDATE SET "
                 "first_name = excluded.first_name, full_name = excluded.full_name",
                 jid_, rows));
  const std::lock_guard lock(contact_mutex_);
  contacts_.clear();
  return {};
}

Result<void> SQLStore::PutManyRedactedPhones(const Context& ctx,
                                             const std::vector<RedactedPhoneEntry>& entries) {
  if (entries.empty()) return {};
  const auto unique = FirstOfEach(entries, log_, "PutManyRedactedPhones");
  TRY_ASSIGN(const std::string rows, TextRows(unique, [](const RedactedPhoneEntry& entry) {
               return std::array{entry.jid.String(), entry.redacted_phone};
             }));
  TRY(pool_.Exec(ctx,
                 "INSERT INTO tamsel_contacts (our_jid, their_jid, redacted_phone) "
                 "SELECT ?1, value ->> 0, value ->> 1 FROM json_each(?2) WHERE true "
                 "ON CONFLICT (our_jid, their_jid) DO UPDATE SET "
                 "redacted_phone = excluded.redacted_phone",
                 jid_, rows));
  const std::lock_guard lock(contact_mutex_);
  for (const RedactedPhoneEntry* entry : unique) {
    auto it = contacts_.find(entry->jid);
    if (it != contacts_.end() && it->second.redacted_phone != entry->redacted_phone) {
      contacts_.erase(it);
    }
  }
  return {};
}

Result<std::map<JID, ContactInfo>> SQLStore::GetAllContacts(const Context& ctx) {
  const std::lock_guard lock(contact_mutex_);
  TRY_ASSIGN(const auto rows,
             (pool_.Query<std::string, std::optional<std::string>, std::optional<std::string>,
                          std::optional<std::string>, std::optional<std::string>,
                          std::optional<std::string>>(
                 ctx,
                 "SELECT their_jid, first_name, full_name, push_name, business_name, "
                 "redacted_phone FROM tamsel_contacts WHERE our_jid = ?1",
                 jid_)));
  std::map<JID, ContactInfo> all;
  for (const auto& [text, first, full, push, business, redacted] : rows) {
    TRY_ASSIGN_PREFIX(const JID jid, ParseJID(text), "error scanning row");
    const ContactInfo info{.found = true,
                           .first_name = first.value_or(""),
                           .full_name = full.value_or(""),
                           .push_name = push.value_or(""),
                           .business_name = business.value_or(""),
                           .redacted_phone = redacted.value_or("")};
    all[jid] = info;
    contacts_[jid] = info;
  }
  return all;
}

// --- Chat settings -------------------------------------------------------------------------------

Result<void> SQLStore::PutChatSetting(const Context& ctx, const JID& chat, std::string_view column,
                                      std::int64_t value) {
  return pool_.Exec(ctx,
                    fmt::format("INSERT INTO tamsel_chat_settings (our_jid, chat_jid, {0}) "
                                "VALUES (?1, ?2, ?3) ON CONFLICT (our_jid, chat_jid) "
                                "DO UPDATE SET {0} = excluded.{0}",
                                column),
                    jid_, chat.String(), value);
}

Result<void> SQLStore::PutMutedUntil(const Context& ctx, const JID& chat, Time muted_until) {
  std::int64_t value = muted_until.Unix();
  if (muted_until == MutedForever()) {
    value = kMutedForeverValue;
  } else if (muted_until.IsZero()) {
    value = 0;
  }
  return PutChatSetting(ctx, chat, "muted_until", value);
}

Result<void> SQLStore::PutPinned(const Context& ctx, const JID& chat, bool pinned) {
  return PutChatSetting(ctx, chat, "pinned", pinned);
}

Result<void> SQLStore::PutArchived(const Context& ctx, const JID& chat, bool archived) {
  return PutChatSetting(ctx, chat, "archived", archived);
}

Result<LocalChatSettings> SQLStore::GetChatSettings(const Context& ctx, const JID& chat) {
  TRY_ASSIGN(const auto row, (pool_.QueryRow<std::int64_t, bool, bool>(
                                 ctx,
                                 "SELECT muted_until, pinned, archived FROM tamsel_chat_settings "
                                 "WHERE our_jid = ?1 AND chat_jid = ?2",
                                 jid_, chat.String())));
  if (!row) return LocalChatSettings{};
  const auto& [muted, pinned, archived] = *row;
  LocalChatSettings settings{.found = true, .pinned = pinned, .archived = archived};
  if (muted == kMutedForeverValue) {
    settings.muted_until = MutedForever();
  } else if (muted != 0) {
    settings.muted_until = Time::FromUnix(muted);
  }
  return settings;
}

}  // namespace ostrel::tamsel::sqlstore
