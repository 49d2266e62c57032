#pragma once

// A newsletter as the service describes it, and the events of the account's own newsletters:
// joined, left or muted on this or another device. Plain records; part of the client's Event set.

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"
#include "tamsel/types/jid.h"
#include "tamsel/types/profile_picture.h"

namespace ostrel::tamsel {

struct NewsletterText {
  std::string text;
  std::string id;
  Time update_time;
};

struct NewsletterThreadMetadata {
  Time creation_time;
  std::string invite_code;
  NewsletterText name;
  NewsletterText description;
  std::int64_t subscriber_count = 0;
  std::string verification_state;  // lower case
  std::optional<ProfilePictureInfo> picture;
  ProfilePictureInfo preview;
  std::string reaction_codes;
};

struct NewsletterViewerMetadata {
  std::string mute;  // lower case
  std::string role;  // lower case
};

struct NewsletterMetadata {
  JID id;
  std::string state;  // lower case
  NewsletterThreadMetadata thread_meta;
  std::optional<NewsletterViewerMetadata> viewer_meta;
};

namespace events {

// The account joined a newsletter; the metadata is what the service sent with the notice.
struct NewsletterJoin {
  NewsletterMetadata newsletter_metadata;
};

// The account left a newsletter, or its role there ended.
struct NewsletterLeave {
  JID id;
  std::string role;  // lower case
};

// The account muted or unmuted a newsletter.
struct NewsletterMuteChange {
  JID id;
  std::string mute;  // lower case
};

}  // namespace events
}  // namespace ostrel::tamsel
