#pragma once

// The account's privacy settings: read from the service once, cached for the life of the client,
// changed by the account and by notifications of changes made on other devices.

#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "tamsel/account/account_link.h"

namespace ostrel::tamsel {

// Applies the "category" children of a "privacy" settings element to `settings` and returns the
// event that names the changed categories (its new_settings left for the caller). Unknown
// categories and other children are ignored; a category without a value sets it empty.
events::PrivacySettings ParsePrivacySettings(const Node& privacy, PrivacySettings& settings);

// Thread-safe. A cached record is never modified: each change replaces it whole.
class PrivacySettingsService {
 public:
  explicit PrivacySettingsService(AccountLink link);

  // The cached settings, or those the service gives (and then cached).
  Result<std::shared_ptr<const PrivacySettings>> TryFetch(const Context& ctx,
                                                          bool ignore_cache = false);
  // As TryFetch, but never fails: a failure is logged and gives empty settings. A Messenger login
  // asks nothing and gets empty settings.
  PrivacySettings Get(const Context& ctx);
  // Changes one category; on success the cache holds the new value. A failed change leaves the
  // cache as it was.
  Result<PrivacySettings> Set(const Context& ctx, const std::string& name,
                              const std::string& value);
  // The account's default timer of disappearing messages, in whole seconds.
  Result<void> SetDefaultDisappearingTimer(const Context& ctx, Duration timer);

  // The "privacy" child of an account-sync notification: applies it over the current settings
  // and reports the change. Dropped, with a log line, when the current settings can't be read.
  void HandleNotification(const Context& ctx, const Node& privacy);

 private:
  std::shared_ptr<const PrivacySettings> Cached() const;
  void Cache(std::shared_ptr<const PrivacySettings> settings);

  const AccountLink link_;
  // Held only to swap the reference, never across a query.
  mutable std::mutex mutex_;
  std::shared_ptr<const PrivacySettings> cache_;  // guarded by mutex_
};

}  // namespace ostrel::tamsel
