#include "tamsel/account/privacy_settings.h"

#include <chrono>

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/errors.h"

namespace ostrel::tamsel {
namespace {

// The categories: their names, where each value lives and which flag reports it.
struct Category {
  std::string_view name;
  std::string PrivacySettings::* value;
  bool events::PrivacySettings::* changed;
};

constexpr Category kCategories[] = {
    {"groupadd", &PrivacySettings::group_add, &events::PrivacySettings::group_add_changed},
    {"last", &PrivacySettings::last_seen, &events::PrivacySettings::last_seen_changed},
    {"status", &PrivacySettings::status, &events::PrivacySettings::status_changed},
    {"profile", &PrivacySettings::profile, &events::PrivacySettings::profile_changed},
    {"readreceipts", &PrivacySettings::read_receipts,
     &events::PrivacySettings::read_receipts_changed},
    {"calladd", &PrivacySettings::call_add, &events::PrivacySettings::call_add_changed},
    {"online", &PrivacySettings::online, &events::PrivacySettings::online_changed},
    {"messages", &PrivacySettings::messages, &events::PrivacySettings::messages_changed},
    {"defense", &PrivacySettings::defense, &events::PrivacySettings::defense_changed},
    {"stickers", &PrivacySettings::stickers, &events::PrivacySettings::stickers_changed},
};

const Category* FindCategory(std::string_view name) {
  for (const Category& category : kCategories) {
    if (category.name == name) return &category;
  }
  return nullptr;
}

}  // namespace

events::PrivacySettings ParsePrivacySettings(const Node& privacy, PrivacySettings& settings) {
  events::PrivacySettings event;
  for (const Node& child : privacy.GetChildren()) {
    if (child.tag != "category") continue;
    AttrUtility attrs = AttrGetter(child);
    const Category* category = FindCategory(attrs.OptionalString("name"));
    if (category == nullptr) continue;
    settings.*(category->value) = attrs.OptionalString("value");
    event.*(category->changed) = true;
  }
  return event;
}

PrivacySettingsService::PrivacySettingsService(AccountLink link) : link_(std::move(link)) {}

std::shared_ptr<const PrivacySettings> PrivacySettingsService::Cached() const {
  const std::lock_guard lock(mutex_);
  return cache_;
}

void PrivacySettingsService::Cache(std::shared_ptr<const PrivacySettings> settings) {
  const std::lock_guard lock(mutex_);
  cache_ = std::move(settings);
}

Result<std::shared_ptr<const PrivacySettings>> PrivacySettingsService::TryFetch(const Context& ctx,
                                                                                bool ignore_cache) {
  if (!link_.send_iq) return Fail(kErrClientIsNil);
  if (!ignore_cache) {
    if (std::shared_ptr<const PrivacySettings> cached = Cached()) return cached;
  }
  TRY_ASSIGN(const Node answer,
             link_.send_iq(ctx, {.xmlns = "privacy",
                                 .type = "get",
                                 .to = kServerJID,
                                 .content = std::vector<Node>{MakeNode("privacy")}}));
  const auto [privacy, found] = answer.GetOptionalChildByTag({"privacy"});
  if (!found) {
    return Fail(MakeElementMissingError("privacy", "response to privacy settings query"));
  }
  auto settings = std::make_shared<PrivacySettings>();
  ParsePrivacySettings(*privacy, *settings);
  std::shared_ptr<const PrivacySettings> stored = std::move(settings);
  Cache(stored);
  return stored;
}

PrivacySettings PrivacySettingsService::Get(const Context& ctx) {
  // A Messenger login has none of these settings to read.
  if (!link_.send_iq || link_.MessengerMode()) return {};
  Result<std::shared_ptr<const PrivacySettings>> settings = TryFetch(ctx);
  if (!settings) {
    link_.log.Errorf("Failed to fetch privacy settings: {}", settings.error());
    return {};
  }
  return **settings;
}

Result<PrivacySettings> PrivacySettingsService::Set(const Context& ctx, const std::string& name,
                                                    const std::string& value) {
  TRY_ASSIGN(const std::shared_ptr<const PrivacySettings> current, TryFetch(ctx));
  TRY(link_.send_iq(
      ctx, {.xmlns = "privacy",
            .type = "set",
            .to = kServerJID,
            .content = std::vector<Node>{MakeNode(
                "privacy", {},
                std::vector<Node>{MakeNode("category", {{"name", name}, {"value", value}})})}}));
  // Every known category is updated, so the cache stays true to what was just set.
  auto settings = std::make_shared<PrivacySettings>(*current);
  if (const Category* category = FindCategory(name)) (*settings).*(category->value) = value;
  Cache(settings);
  return *settings;
}

Result<void> PrivacySettingsService::SetDefaultDisappearingTimer(const Context& ctx,
                                                                 Duration timer) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timer).count();
  TRY(link_.send_iq(ctx, {.xmlns = "disappearing_mode",
                          .type = "set",
                          .to = kServerJID,
                          .content = std::vector<Node>{MakeNode(
                              "disappearing_mode", {{"duration", std::to_string(seconds)}})}}));
  return {};
}

void PrivacySettingsService::HandleNotification(const Context& ctx, const Node& privacy) {
  link_.log.Debug("Parsing privacy settings change notification");
  Result<std::shared_ptr<const PrivacySettings>> current = TryFetch(ctx);
  if (!current) {
    link_.log.Errorf("Failed to fetch privacy settings when handling change: {}", current.error());
    return;
  }
  auto settings = std::make_shared<PrivacySettings>(**current);
  events::PrivacySettings event = ParsePrivacySettings(privacy, *settings);
  event.new_settings = *settings;
  Cache(settings);
  link_.dispatch(event);
}

}  // namespace ostrel::tamsel
