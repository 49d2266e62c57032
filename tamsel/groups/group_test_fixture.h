/*
 * Builds nodes for group tests and plays the service: each query made through Sender() is recorded
 * in sent_ and then takes the front of answers_. The cache and the functions that a derived
 * fixture makes share both containers, so a cache miss uses up an answer just as a direct query
 * does.
 */
#pragma once

// For the group tests: a scripted query function that records what was asked, and a member cache
// over it.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "tamsel/connection/errors.h"
#include "tamsel/groups/group_cache.h"
#include "testing/support/log_capture.h"

namespace ostrel::tamsel::test {

inline std::vector<Node> Kids(std::initializer_list<Node> nodes) { return nodes; }
inline JID Phone(std::string user) { return NewJID(std::move(user), kUserServer); }
inline JID Lid(std::string user) { return NewJID(std::move(user), kLidServer); }
inline JID Group(std::string id) { return NewJID(std::move(id), kGroupServer); }

// A group node as the service describes one.
inline Node GroupNode(std::string id, std::vector<Node> participants) {
  return MakeNode("group", {{"id", std::move(id)}, {"creation", std::string("1700000000")}},
                  std::move(participants));
}
inline Node Member(const JID& jid) { return MakeNode("participant", {{"jid", jid}}); }

struct SentGroupIQ {
  std::string type;
  JID to;
  Node content;
};

class GroupFixture : public ::testing::Test {
 protected:
  GroupCache::SendGroupIQ Sender() {
    // Holds this, so the function must not be called after the fixture is gone.
    return
        [this](const Context&, std::string_view type, const JID& to, Node content) -> Result<Node> {
          // Recorded even when no answer is queued, so a test can look at a query that then timed
          // out.
          sent_.push_back({std::string(type), to, std::move(content)});
          if (answers_.empty()) return Fail(kErrIQTimedOut);
          Result<Node> answer = std::move(answers_.front());
          answers_.pop_front();
          return answer;
        };
  }
  void Answer(Result<Node> answer) { answers_.push_back(std::move(answer)); }
  void Answer(std::vector<Node> children) {
    answers_.push_back(MakeNode("iq", {{"type", std::string("result")}}, std::move(children)));
  }
  // The members the cache holds for `group`, asking nothing.
  std::vector<JID> CachedMembers(const JID& group) {
    // A hit sends nothing, so an unchanged count means that the members were cached. On a miss the
    // query made by the cache is taken out of sent_ again and the list is empty, but a queued
    // answer would be used up.
    const std::size_t asked = sent_.size();
    auto data = cache_.GetCachedGroupData({}, group);
    const bool cached = sent_.size() == asked;
    if (!cached) sent_.pop_back();
    return data && cached ? (*data)->members : std::vector<JID>{};
  }

  ostrel::test::LogCapture log_;
  std::vector<SentGroupIQ> sent_;
  std::deque<Result<Node>> answers_;
  GroupCache cache_{Sender(), nullptr, nullptr, log_.logger()};
};

}  // namespace ostrel::tamsel::test
