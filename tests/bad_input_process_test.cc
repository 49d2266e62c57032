// The real gateway given input that a client written from the API document alone may send: a
// remote id that is no address, a text too large for any frame of the connection. Each gets an
// answer that says so, costs what its body costs, and leaves the channel working.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/json/value.h"
#include "base/text.h"
#include "base/time.h"
#include "testing/support/http_test_server.h"
#include "testing/support/resident_memory.h"
#include "testing/support/sanitized.h"
#include "tests/gateway_with_sandbox.h"

namespace ostrel {
namespace {

using test::Must;

class BadInputProcessTest : public test::GatewayWithSandbox {
 protected:
  // Whether the API document lists `code` among those that the route answers.
  bool Documents(std::string_view method, std::string_view path, std::string_view code) {
    if (!document_) {
      const test::RawResponse served =
          Must(test::CallApi(gateway_port_, "GET", "/api/openapi.json"));
      document_ = Must(json::Parse(served.body));
    }
    const json::Value* paths = document_->Find("paths");
    const json::Value* route = paths->Find(TrimPrefix(path, "/api"));
    const json::Value* operation = route ? route->Find(ToLower(method)) : nullptr;
    const json::Value* codes =
        operation ? operation->Find("responses")->Find("default")->Find("x-error-codes") : nullptr;
    if (codes == nullptr) return false;
    return std::ranges::any_of(codes->items(),
                               [&](const json::Value& each) { return each.text() == code; });
  }

  // A send of the route `path` (after "/api/messaging/messages/") to the contact, with `fields`
  // besides the channel and the recipient, where {0} stands for `address`.
  test::RawResponse SendToContact(std::string_view path, std::string_view channel,
                                  std::string_view fields, std::string_view address) {
    return Must(test::CallApi(gateway_port_, "POST",
                              fmt::format("/api/messaging/messages/{}", path),
                              fmt::format(R"({{"channelId":"{}","remoteId":"{}",{}}})", channel,
                                          kContact, fmt::format(fmt::runtime(fields), address))));
  }

 private:
  std::optional<json::Value> document_;
};

// A small PNG, for the sends whose media must be fetchable for the recipient to matter.
constexpr std::string_view kImage =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQ"
    "GAhKmMIQAAAABJRU5ErkJggg==";

TEST_F(BadInputProcessTest, ARemoteIdThatIsNoAddressIsInvalidOnEveryRoute) {
  const std::string channel = LinkChannel("phone");
  struct Route {
    std::string method, path;
    std::string fields;  // besides the channel; {0} is the remote id, {1} a media address
  };
  const Route routes[] = {
      {"POST", "/api/channel/remotes/pin", R"("remoteId":"{0}")"},
      {"POST", "/api/channel/remotes/unpin", R"("remoteId":"{0}")"},
      {"POST", "/api/channel/remotes/archive", R"("remoteId":"{0}")"},
      {"POST", "/api/channel/remotes/unarchive", R"("remoteId":"{0}")"},
      {"POST", "/api/channel/remotes/mute", R"("remoteId":"{0}")"},
      {"POST", "/api/channel/remotes/unmute", R"("remoteId":"{0}")"},
      {"POST", "/api/channel/remotes/mark-as-seen", R"("remoteId":"{0}")"},
      {"POST", "/api/channel/remotes/mark-as-unread", R"("remoteId":"{0}")"},
      {"PUT", "/api/messaging/messages/edit", R"("remoteId":"{0}","messageId":"3EB0","text":"x")"},
      {"DELETE", "/api/messaging/messages/delete", R"("remoteId":"{0}","messageId":"3EB0")"},
      {"POST", "/api/messaging/messages/media",
       R"("remoteId":"{0}","mediaType":"IMAGE","mediaUrl":"http://127.0.0.1:9/a.png")"},
      {"POST", "/api/messaging/messages/presence", R"("remoteId":"{0}","presence":"composing")"},
      {"POST", "/api/messaging/messages/text", R"("remoteId":"{0}","text":"hello")"},
      // The chat of the message reacted to, and of the message forwarded.
      {"POST", "/api/messaging/messages/reaction",
       R"("remoteId":"{0}","messageId":"3EB0","reaction":"+")"},
      {"POST", "/api/messaging/messages/forward",
       R"("remoteId":"4915550001","sourceRemoteId":"{0}","messageId":"3EB0")"},
      {"POST", "/api/messaging/messages/forward",
       R"("remoteId":"{0}","sourceRemoteId":"4915550001","messageId":"3EB0")"},
      {"POST", "/api/messaging/messages/image", R"("remoteId":"{0}","mediaUrl":"{1}")"},
      {"POST", "/api/messaging/messages/video", R"("remoteId":"{0}","mediaUrl":"{1}")"},
      {"POST", "/api/messaging/messages/file", R"("remoteId":"{0}","mediaUrl":"{1}")"},
      {"POST", "/api/messaging/messages/audio", R"("remoteId":"{0}","audioUrl":"{1}")"},
      {"POST", "/api/messaging/messages/sticker", R"("remoteId":"{0}","stickerUrl":"{1}")"},
      {"POST", "/api/messaging/messages/link", R"("remoteId":"{0}","url":"https://example.com")"},
      {"POST", "/api/messaging/messages/location",
       R"("remoteId":"{0}","latitude":52.5,"longitude":13.4)"},
      {"POST", "/api/messaging/messages/contact",
       R"("remoteId":"{0}","contacts":[{{"fullName":"Ada","phoneNumber":"+4915550001"}}])"},
      {"POST", "/api/messaging/messages/poll",
       R"("remoteId":"{0}","pollName":"p","options":[{{"optionName":"a"}},{{"optionName":"b"}}])"},
      {"POST", "/api/messaging/messages/list",
       R"("remoteId":"{0}","title":"t","description":"d","buttonText":"b",)"
       R"("sections":[{{"title":"s","rows":[]}}])"},
      {"POST", "/api/messaging/messages/button",
       R"("remoteId":"{0}","title":"t","description":"d",)"
       R"("buttons":[{{"buttonId":"1","displayText":"x"}}])"},
  };
  // Two that do not parse, and six that parse but name no chat that a message can go to.
  for (const std::string remote : {"@", "a@b@c", "abc", "a@b", "@s.whatsapp.net", " @ ",
                                   "123@bogus.server", "+49 not a number"}) {
    for (const Route& route : routes) {
      const test::RawResponse answer =
          Must(test::CallApi(gateway_port_, route.method, route.path,
                             fmt::format(R"({{"channelId":"{}",{}}})", channel,
                                         fmt::format(fmt::runtime(route.fields), remote, kImage))));
      EXPECT_EQ(answer.status, 422) << route.path << " " << remote << ": " << answer.body;
      EXPECT_EQ(test::StringField(answer, "code"), "INVALID_REMOTE_ID") << route.path;
    }
  }
  for (const Route& route : routes) {
    EXPECT_TRUE(Documents(route.method, route.path, "INVALID_REMOTE_ID")) << route.path;
  }
  EXPECT_EQ(gateway_->log().find("unhandled error"), std::string::npos) << gateway_->log();

  // Nothing reached anyone: a text sent after all of them is the first to arrive anywhere.
  SendsAndIsRead(channel, "after");
  EXPECT_EQ(Received(kContact), 1u);
  EXPECT_EQ(Received(kAccount), 1u);
}

// A media address that is no http, https or data URL, or a data URL that does not decode, is
// refused before the channel is even looked up, on every route that takes one.
TEST_F(BadInputProcessTest, AMediaAddressThatCannotBeFetchedIsInvalidOnEveryRoute) {
  const std::string channel = LinkChannel("phone");
  struct Route {
    std::string path, fields;  // {0} is the address
  };
  const Route routes[] = {
      {"image", R"("mediaUrl":"{0}")"},
      {"video", R"("mediaUrl":"{0}")"},
      {"file", R"("mediaUrl":"{0}")"},
      {"audio", R"("audioUrl":"{0}")"},
      {"sticker", R"("stickerUrl":"{0}")"},
      {"media", R"("mediaType":"IMAGE","mediaUrl":"{0}")"},
      {"media", R"("mediaType":"DOCUMENT","mediaUrl":"{0}")"},
      {"status", R"("statusType":"IMAGE","content":"{0}")"},
      {"status", R"("statusType":"AUDIO","content":"{0}")"},
  };
  const std::string unknown_channel = "0b7c4c6e-5d1a-4f3e-9a8b-2c6d7e8f9a01";
  for (const std::string address :
       {"file:///etc/passwd", "ftp://127.0.0.1/x", "data:image/png;base64,not base64!",
        "data:image/png;base64,iVBORw0", "data:text/plain,100%", "data:image/png;base64",
        // No media at all.
        "data:,", "data:image/png;base64,", "DATA:image/png;base64,"}) {
    for (const Route& route : routes) {
      for (const std::string& id : {channel, unknown_channel}) {
        const test::RawResponse answer = SendToContact(route.path, id, route.fields, address);
        EXPECT_EQ(answer.status, 400) << route.path << " " << address << ": " << answer.body;
        EXPECT_EQ(test::StringField(answer, "code"), "INVALID_MEDIA_URL") << answer.body;
      }
    }
  }
  for (const Route& route : routes) {
    EXPECT_TRUE(Documents("POST", "/api/messaging/messages/" + route.path, "INVALID_MEDIA_URL"))
        << route.path;
  }
  // A text status takes its content as it is.
  const test::RawResponse text_status = Must(test::CallApi(
      gateway_port_, "POST", "/api/messaging/messages/status",
      fmt::format(R"({{"channelId":"{}","statusType":"TEXT","content":"file:///etc/passwd"}})",
                  channel)));
  EXPECT_EQ(text_status.status, 201) << text_status.body;

  SendsAndIsRead(channel, "after");
  EXPECT_EQ(Received(kContact), 1u);
  EXPECT_EQ(gateway_->log().find("unhandled error"), std::string::npos);
}

// A message id far beyond any the platform gives, on every route that names one: a validation
// failure at the cost of its body, not a failed frame.
TEST_F(BadInputProcessTest, AMessageIdTooLongIsRefusedAsInvalid) {
  const std::string channel = LinkChannel("phone");
  const std::string id(50 << 20, '3');
  struct Route {
    std::string method, path, fields;  // {0} is the message id
  };
  const Route routes[] = {
      {"PUT", "/api/messaging/messages/edit", R"("messageId":"{0}","text":"x")"},
      {"DELETE", "/api/messaging/messages/delete", R"("messageId":"{0}")"},
      {"POST", "/api/messaging/messages/reaction", R"("messageId":"{0}","reaction":"+")"},
      {"POST", "/api/messaging/messages/forward",
       R"("sourceRemoteId":"4915550002","messageId":"{0}")"},
      {"POST", "/api/messaging/messages/text", R"("text":"x","quotedMessageId":"{0}")"},
  };
  for (const Route& route : routes) {
    const test::RawResponse answer =
        Must(test::CallApi(gateway_port_, route.method, route.path,
                           fmt::format(R"({{"channelId":"{}","remoteId":"{}",{}}})", channel,
                                       kContact, fmt::format(fmt::runtime(route.fields), id))));
    EXPECT_EQ(answer.status, 400) << route.path << ": " << answer.body.substr(0, 200);
    EXPECT_EQ(test::StringField(answer, "code"), "VALIDATION_FAILED") << route.path;
    EXPECT_NE(answer.body.find(R"("tag":"max","value":"128")"), std::string::npos) << answer.body;
  }
  if (test::kResidentMemoryTellsWhatIsFreed) {
    EXPECT_LT(test::PeakResidentMiB(gateway_->pid()), 400);
  }
  EXPECT_EQ(gateway_->log().find("unhandled error"), std::string::npos);
  EXPECT_EQ(Received(kAccount), 0u);
}

// A text of 50 MB, within the body limit, that no frame could carry once encrypted for each of
// the devices it goes to: refused as too long, as an edit of that size is, before anything is
// encrypted or asked of the service (a group that does not exist is never looked up for it), at
// the cost of its body alone.
TEST_F(BadInputProcessTest, ATextNoFrameCanCarryIsRefusedAtTheCostOfItsBody) {
  const std::string channel = LinkChannel("phone");
  const std::string text(50 << 20, 'x');
  struct Case {
    std::string method, path, fields;  // {0} is the text
  };
  const Case cases[] = {
      {"POST", "text", R"("remoteId":"4915550001","text":"{0}")"},
      {"POST", "text", R"("remoteId":"120363000000000001@g.us","text":"{0}")"},
      {"POST", "status", R"("statusType":"TEXT","content":"{0}")"},
      {"PUT", "edit", R"("remoteId":"120363000000000001@g.us","messageId":"3EB0","text":"{0}")"},
  };
  for (const Case& each : cases) {
    const test::RawResponse refused =
        Must(test::CallApi(gateway_port_, each.method, "/api/messaging/messages/" + each.path,
                           fmt::format(R"({{"channelId":"{}",{}}})", channel,
                                       fmt::format(fmt::runtime(each.fields), text))));
    EXPECT_EQ(refused.status, 422)
        << each.fields.substr(0, 40) << ": " << refused.body.substr(0, 300);
    EXPECT_EQ(test::StringField(refused, "code"), "MESSAGE_TOO_LONG");
  }
  // Encrypted for every device it goes to, it would take twice this and more at its peak.
  if (test::kResidentMemoryTellsWhatIsFreed) {
    EXPECT_LT(test::PeakResidentMiB(gateway_->pid()), 400);
  }
  EXPECT_EQ(Received(kContact), 0u);

  const test::RawResponse after =
      Must(test::CallApi(gateway_port_, "POST", "/api/messaging/messages/text",
                         fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"right after"}})",
                                     channel, kContact)));
  ASSERT_EQ(after.status, 201) << after.body;
  EXPECT_EQ(InboxOnceRead(test::StringField(after, "messageId")).status, 200);
}

// A text that one frame could carry, but not once for each of the devices it goes to (16 MiB is
// the most a frame holds; the contact's two devices and the account's phone each get a copy):
// refused before anything is encrypted, so it costs what its body costs. Encrypted for every
// device first, it would be refused all the same when the frame is written, with the same answer,
// after the copies and the node that holds them had cost several times the text.
TEST_F(BadInputProcessTest, ATextTooLargeForItsDevicesCostsNoMoreThanItsBody) {
  const std::string channel = LinkChannel("phone");
  SendsAndIsRead(channel, "first, so that the sessions with every device stand");
  constexpr std::size_t kText = 15 << 20;  // 16 MiB / 3 copies < kText < 16 MiB
  const std::string body = fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"{}"}})",
                                       channel, kContact, std::string(kText, 'x'));
  const double peak_before = test::PeakResidentMiB(gateway_->pid());
  const Stopwatch watch;
  const test::RawResponse refused =
      Must(test::CallApi(gateway_port_, "POST", "/api/messaging/messages/text", body));
  const Duration took = watch.Elapsed();
  const double peak_after = test::PeakResidentMiB(gateway_->pid());
  EXPECT_EQ(refused.status, 422) << refused.body.substr(0, 300);
  EXPECT_EQ(test::StringField(refused, "code"), "MESSAGE_TOO_LONG");
  EXPECT_TRUE(Documents("POST", "/api/messaging/messages/text", "MESSAGE_TOO_LONG"));
  RecordProperty("text_mib", static_cast<int>(kText >> 20));
  RecordProperty("took_ms", static_cast<int>(took / 1ms));
  RecordProperty("peak_growth_mib", static_cast<int>(peak_after - peak_before));
  std::printf("a text of %zu MiB refused in %lld ms, peak resident memory %.0f -> %.0f MiB\n",
              kText >> 20, static_cast<long long>(took / 1ms), peak_before, peak_after);
  // The body as read and parsed, the record's copy, the message: some eight times the text here
  // (120 MiB), where the copies for each device and the node that holds them take it to some
  // fifteen (225 MiB, and three times as long).
  if (test::kResidentMemoryTellsWhatIsFreed) {
    EXPECT_LT(peak_after - peak_before, 10 * static_cast<double>(kText >> 20));
  }
  EXPECT_EQ(Received(kContact), 1u);
  SendsAndIsRead(channel, "right after");
}

// Ten requests of 120 MiB at once, as a client that retries in parallel may send them: contact
// cards too large for any frame and documents of 90 MiB inline, each a legitimate request. The
// gateway holds the bodies of a few at a time and lets the others wait unread, so each is answered
// as it would be alone, while health and a small send are answered throughout. What memory that
// takes, bench/request_memory_bench shows.
TEST_F(BadInputProcessTest, TenLargeRequestsAtOnceAreAllAnsweredAndTheGatewayStaysUp) {
  const std::string channel = LinkChannel("phone");
  SendsAndIsRead(channel, "first, so that the sessions with every device stand");
  // Under a sanitizer, cards of 20 MiB, still past any frame, and documents of 2 MiB: storing a
  // large document there holds the database's lock longer than the other writers wait.
  constexpr std::size_t kBody = std::size_t{test::kSanitizedBuild ? 20 : 120} << 20;
  constexpr std::size_t kDocumentBody = test::kSanitizedBuild ? std::size_t{2} << 20 : kBody;
  const std::string head = fmt::format(R"({{"channelId":"{}","remoteId":"{}",)", channel, kContact);
  std::string card = head + R"("contacts":[{"phoneNumber":"+4915550002","fullName":")";
  card.append(kBody - card.size() - 3, 'n');
  card += R"("}])";
  card += '}';
  std::string document =
      head + R"("fileName":"large.bin","mediaUrl":"data:application/octet-stream;base64,)";
  document += Base64(std::string((kDocumentBody - document.size() - 3) / 4 * 3, 'Z'));
  document += R"("})";

  struct Outcome {
    int status = 0;
    std::string code, message_id, body;
  };
  std::vector<Outcome> outcomes(10);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const bool is_document = i % 5 == 0;  // two of the ten
    clients.emplace_back([&, i, is_document] {
      const auto answer = test::CallApi(
          gateway_port_, "POST",
          is_document ? "/api/messaging/messages/file" : "/api/messaging/messages/contact",
          is_document ? document : card);
      if (!answer) return;
      outcomes[i] = {answer->status, test::StringField(*answer, "code"),
                     test::StringField(*answer, "messageId"), answer->body.substr(0, 300)};
    });
  }
  // Meanwhile.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Must(test::CallApi(gateway_port_, "GET", "/api/health")).status, 200);
    SendsAndIsRead(channel, fmt::format("meanwhile {}", i));
  }
  for (std::thread& client : clients) client.join();

  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (i % 5 == 0) {
      EXPECT_EQ(outcomes[i].status, 201) << i << " " << outcomes[i].body;
      EXPECT_EQ(InboxOnceRead(outcomes[i].message_id).status, 200) << i;
    } else {
      EXPECT_EQ(outcomes[i].status, 422) << i;
      EXPECT_EQ(outcomes[i].code, "MESSAGE_TOO_LONG") << i;
    }
  }
  EXPECT_EQ(gateway_->log().find("unhandled error"), std::string::npos);
  SendsAndIsRead(channel, "right after");
}

// An edited text that no frame can carry to the chat's devices, whether alone or once for each
// device: the client's to shorten, and said so.
TEST_F(BadInputProcessTest, AnEditedTextTooLargeToSendIsTooLong) {
  const std::string channel = LinkChannel("phone");
  const std::string id = SendsAndIsRead(channel, "to be edited");
  for (const std::size_t size : {std::size_t{15} << 20, std::size_t{50} << 20}) {
    const test::RawResponse edited = Must(test::CallApi(
        gateway_port_, "PUT", "/api/messaging/messages/edit",
        fmt::format(R"({{"channelId":"{}","remoteId":"{}","messageId":"{}","text":"{}"}})", channel,
                    kContact, id, std::string(size, 'x'))));
    EXPECT_EQ(edited.status, 422) << edited.body;
    EXPECT_EQ(test::StringField(edited, "code"), "MESSAGE_TOO_LONG");
  }
  EXPECT_TRUE(Documents("PUT", "/api/messaging/messages/edit", "MESSAGE_TOO_LONG"));
  EXPECT_EQ(gateway_->log().find("unhandled error"), std::string::npos);
  SendsAndIsRead(channel, "right after");
}

// Numbers to check go to the service in one query, which must fit a frame: an identifier longer
// than any number, or more identifiers than the limit, is refused before anything is asked; as
// many as the limit are all answered.
TEST_F(BadInputProcessTest, ACheckOfNumbersBeyondItsLimitsIsRefusedBeforeAnythingIsAsked) {
  const std::string channel = LinkChannel("phone");
  const auto check = [&](const std::vector<std::string>& identifiers) {
    std::string list;
    for (const std::string& each : identifiers) {
      list += fmt::format("{}\"{}\"", list.empty() ? "" : ",", each);
    }
    return Must(
        test::CallApi(gateway_port_, "POST", "/api/messaging/messages/check-number",
                      fmt::format(R"({{"channelId":"{}","identifiers":[{}]}})", channel, list)));
  };
  struct Case {
    std::string name;
    std::vector<std::string> identifiers;
    std::string rule;  // of the field error
  };
  const Case cases[] = {
      {"one of 20 MB", {std::string(20 << 20, '4')}, R"("tag":"max","value":"128")"},
      {"one of 129 digits beside a number",
       {"4915550001", std::string(129, '4')},
       R"("tag":"max","value":"128")"},
      {"10,001 numbers", std::vector<std::string>(10'001, "4915550001"),
       R"("tag":"max","value":"10000")"},
      {"a list of 20 MB", std::vector<std::string>(160'000, std::string(128, '4')),
       R"("tag":"max","value":"10000")"},
  };
  for (const Case& each : cases) {
    const test::RawResponse refused = check(each.identifiers);
    EXPECT_EQ(refused.status, 400) << each.name << ": " << refused.body.substr(0, 300);
    EXPECT_EQ(test::StringField(refused, "code"), "VALIDATION_FAILED") << each.name;
    EXPECT_NE(refused.body.find(each.rule), std::string::npos)
        << each.name << ": " << refused.body.substr(0, 300);
  }
  const test::RawResponse answered = check(std::vector<std::string>(10'000, std::string(kContact)));
  ASSERT_EQ(answered.status, 200) << answered.body.substr(0, 300);
  EXPECT_EQ(Must(json::Parse(answered.body)).Find("results")->items().size(), 10'000u);
  // The document says both bounds, so that a client written from it stays within them.
  const json::Value document =
      Must(json::Parse(Must(test::CallApi(gateway_port_, "GET", "/api/openapi.json")).body));
  const json::Value* identifiers = document.Find("paths")
                                       ->Find("/messaging/messages/check-number")
                                       ->Find("post")
                                       ->Find("requestBody")
                                       ->Find("content")
                                       ->Find("application/json")
                                       ->Find("schema")
                                       ->Find("properties")
                                       ->Find("identifiers");
  ASSERT_NE(identifiers, nullptr);
  EXPECT_EQ(identifiers->Find("maxItems")->text(), "10000");
  EXPECT_EQ(identifiers->Find("items")->Find("maxLength")->text(), "128");
  EXPECT_EQ(gateway_->log().find("unhandled error"), std::string::npos);
  SendsAndIsRead(channel, "right after");
}

// Media that cannot be fetched fails the send as the platform's failure, on the generic media
// route as on the route of each kind; media with no bytes is refused as there is nothing to send.
// Nothing reaches anyone.
TEST_F(BadInputProcessTest, MediaThatCannotBeFetchedFailsAsTheSendOnEveryRoute) {
  const std::string channel = LinkChannel("phone");
  const auto empty = Must(test::HttpTestServer::Start(
      [](const test::HttpRequestSeen&) { return test::HttpReply{.status = 200}; }));
  struct Route {
    std::string path, fields;  // {0} is the address
    std::string message;
  };
  const Route routes[] = {
      {"image", R"("mediaUrl":"{0}")", "failed to send image message"},
      {"video", R"("mediaUrl":"{0}")", "failed to send video message"},
      {"file", R"("mediaUrl":"{0}")", "failed to send file message"},
      {"audio", R"("audioUrl":"{0}")", "failed to send audio message"},
      {"sticker", R"("stickerUrl":"{0}")", "failed to send sticker message"},
      {"media", R"("mediaType":"IMAGE","mediaUrl":"{0}")", "failed to send image message"},
      {"media", R"("mediaType":"VIDEO","mediaUrl":"{0}")", "failed to send video message"},
      {"media", R"("mediaType":"DOCUMENT","mediaUrl":"{0}")", "failed to send file message"},
  };
  // Nothing listens on port 9 of loopback; the other answers with no body at all.
  for (const std::string& address :
       {std::string("http://127.0.0.1:9/report.pdf"), empty->Url("/empty.png")}) {
    for (const Route& route : routes) {
      const test::RawResponse answer = SendToContact(route.path, channel, route.fields, address);
      EXPECT_EQ(answer.status, 502) << route.path << " " << address << ": " << answer.body;
      EXPECT_EQ(test::StringField(answer, "code"), "MESSAGE_SEND_FAILED") << answer.body;
      EXPECT_EQ(test::StringField(answer, "message"), route.message) << answer.body;
    }
  }
  EXPECT_TRUE(Documents("POST", "/api/messaging/messages/media", "MESSAGE_SEND_FAILED"));
  EXPECT_EQ(gateway_->log().find("unhandled error"), std::string::npos);
  SendsAndIsRead(channel, "after");
  EXPECT_EQ(Received(kContact), 1u);
}

// A URL's scheme is read in any case, in the check and in the fetch: the image arrives whole.
TEST_F(BadInputProcessTest, AMediaAddressWithItsSchemeInUpperCaseIsSent) {
  const std::string channel = LinkChannel("phone");
  const std::string png(kImage.substr(kImage.find(',') + 1));
  const std::string bytes = ToString(Must(FromBase64(png)));
  const auto host = Must(test::HttpTestServer::Start([&](const test::HttpRequestSeen&) {
    return test::HttpReply{.headers = {{"Content-Type", "image/png"}}, .body = bytes};
  }));
  const std::string upper_http =
      "HTTP://" + host->Url("/a.png").substr(std::string("http://").size());
  for (const std::string& address : {"DATA:image/png;base64," + png, upper_http}) {
    const test::RawResponse sent =
        Must(test::CallApi(gateway_port_, "POST", "/api/messaging/messages/image",
                           fmt::format(R"({{"channelId":"{}","remoteId":"{}","mediaUrl":"{}"}})",
                                       channel, kContact, address)));
    ASSERT_EQ(sent.status, 201) << address.substr(0, 40) << ": " << sent.body;
    const test::RawResponse inbox = InboxOnceRead(test::StringField(sent, "messageId"));
    ASSERT_EQ(inbox.status, 200) << inbox.body;
    const json::Value entries = Must(json::Parse(inbox.body));
    const json::Value* media = entries.items().back().Find("media");
    ASSERT_NE(media, nullptr) << inbox.body;
    ASSERT_NE(media->Find("length"), nullptr) << inbox.body;
    EXPECT_EQ(media->Find("length")->Uint64(), bytes.size());
  }
}

// "X-Owner-Id" on a route that names a channel by its id: a UUID of another owner finds no
// channel, a value that is no UUID is refused as the owner-scoped routes refuse it (it must not
// be read as no owner, which may act on any channel), and no header at all acts on the channel.
TEST_F(BadInputProcessTest, AMalformedOwnerIsRefusedOnEveryRouteThatNamesAChannel) {
  const std::string channel = LinkChannel("phone");
  const std::string message = SendsAndIsRead(channel, "to be edited, reacted to and forwarded");
  const std::string path = "/api/channel/channels/" + channel;
  struct Route {
    std::string method, path, fields;  // fields besides the channel; {0} is the message
    int status;                        // without an owner
  };
  // The routes that change the channel itself come last.
  const Route routes[] = {
      {"POST", "/api/messaging/messages/text", R"("remoteId":"4915550001","text":"t")", 201},
      {"POST", "/api/messaging/messages/image",
       fmt::format(R"("remoteId":"4915550001","mediaUrl":"{}")", kImage), 201},
      {"POST", "/api/messaging/messages/video",
       fmt::format(R"("remoteId":"4915550001","mediaUrl":"{}")", kImage), 201},
      {"POST", "/api/messaging/messages/file",
       fmt::format(R"("remoteId":"4915550001","mediaUrl":"{}")", kImage), 201},
      {"POST", "/api/messaging/messages/audio",
       fmt::format(R"("remoteId":"4915550001","audioUrl":"{}")", kImage), 201},
      {"POST", "/api/messaging/messages/sticker",
       fmt::format(R"("remoteId":"4915550001","stickerUrl":"{}")", kImage), 201},
      {"POST", "/api/messaging/messages/media",
       fmt::format(R"("remoteId":"4915550001","mediaType":"IMAGE","mediaUrl":"{}")", kImage), 201},
      {"POST", "/api/messaging/messages/link",
       R"("remoteId":"4915550001","url":"https://example.com")", 201},
      {"POST", "/api/messaging/messages/location",
       R"("remoteId":"4915550001","latitude":52.5,"longitude":13.4)", 201},
      {"POST", "/api/messaging/messages/contact",
       R"("remoteId":"4915550001","contacts":[{{"fullName":"Ada","phoneNumber":"+4915550002"}}])",
       201},
      {"POST", "/api/messaging/messages/poll",
       R"("remoteId":"4915550001","pollName":"p","options":[{{"optionName":"a"}},)"
       R"({{"optionName":"b"}}])",
       201},
      {"POST", "/api/messaging/messages/list",
       R"("remoteId":"4915550001","title":"t","description":"d","buttonText":"b",)"
       R"("sections":[{{"title":"s","rows":[]}}])",
       201},
      {"POST", "/api/messaging/messages/button",
       R"("remoteId":"4915550001","title":"t","description":"d",)"
       R"("buttons":[{{"buttonId":"1","displayText":"x"}}])",
       201},
      {"POST", "/api/messaging/messages/reaction",
       R"("remoteId":"4915550001","messageId":"{0}","reaction":"+")", 200},
      {"POST", "/api/messaging/messages/status", R"("statusType":"TEXT","content":"s")", 201},
      {"POST", "/api/messaging/messages/forward",
       R"("remoteId":"4915550001","sourceRemoteId":"4915550001","messageId":"{0}")", 201},
      {"POST", "/api/messaging/messages/presence",
       R"("remoteId":"4915550001","presence":"composing")", 200},
      {"PUT", "/api/messaging/messages/edit",
       R"("remoteId":"4915550001","messageId":"{0}","text":"edited")", 200},
      {"POST", "/api/messaging/messages/check-number", R"("identifiers":["4915550001"])", 200},
      {"DELETE", "/api/messaging/messages/delete", R"("remoteId":"4915550001","messageId":"{0}")",
       200},
      {"GET", path, "", 200},
      {"PUT", path + "/presence", R"("presence":"AVAILABLE")", 204},
      {"POST", path + "/restart", "", 200},
      {"DELETE", path + "/logout", "", 200},
      {"DELETE", path, "", 200},
  };
  const auto call = [&](const Route& route, std::string_view owner) {
    std::string body;
    if (!route.fields.empty() || route.path.starts_with("/api/messaging")) {
      body = fmt::format(R"({{"channelId":"{}",{}}})", channel,
                         fmt::format(fmt::runtime(route.fields), message));
    }
    return Must(test::CallApi(gateway_port_, route.method, route.path, body, owner));
  };
  const std::string owner(test::kQuickStartOwner);
  const std::size_t received = Received(kContact);
  for (const Route& route : routes) {
    for (const std::string& malformed : {std::string("nobody"), owner + "0"}) {
      const test::RawResponse refused = call(route, malformed);
      EXPECT_EQ(refused.status, 400) << route.method << " " << route.path << " " << malformed;
      EXPECT_EQ(test::StringField(refused, "code"), "VALIDATION_FAILED") << refused.body;
      EXPECT_NE(refused.body.find(R"("field":"OwnerID","tag":"uuid")"), std::string::npos)
          << refused.body;
    }
    const test::RawResponse other = call(route, "22222222-2222-4222-8222-222222222222");
    EXPECT_EQ(other.status, 404) << route.method << " " << route.path << ": " << other.body;
  }
  // Nothing changed and nothing was sent.
  const test::RawResponse untouched =
      Must(test::CallApi(gateway_port_, "GET", path, "", test::kQuickStartOwner));
  EXPECT_EQ(test::StringField(untouched, "status"), "CONNECTED") << untouched.body;
  EXPECT_EQ(Received(kContact), received);

  for (const Route& route : routes) {
    if (route.path.ends_with("/logout")) {
      // The channel restarted just before; a logout takes a connected one.
      EXPECT_TRUE(test::Eventually([&] {
        const auto got = test::CallApi(gateway_port_, "GET", path, "", "");
        return got && test::StringField(*got, "status") == "CONNECTED";
      }));
    }
    const test::RawResponse answer = call(route, "");
    EXPECT_EQ(answer.status, route.status)
        << route.method << " " << route.path << ": " << answer.body.substr(0, 300);
  }
  EXPECT_EQ(Must(test::CallApi(gateway_port_, "GET", path)).status, 404);
}

// The document says where its paths are, so that a client generated from it calls the routes.
TEST_F(BadInputProcessTest, TheDocumentNamesTheBaseOfItsPaths) {
  const test::RawResponse document = Must(test::CallApi(gateway_port_, "GET", "/api/openapi.json"));
  ASSERT_EQ(document.status, 200);
  const json::Value parsed = Must(json::Parse(document.body));
  const json::Value* servers = parsed.Find("servers");
  ASSERT_NE(servers, nullptr);
  ASSERT_EQ(servers->items().size(), 1u);
  EXPECT_EQ(servers->items()[0].Find("url")->text(), "/api");
  ASSERT_NE(parsed.Find("paths")->Find("/channel/channels"), nullptr);
  const test::RawResponse listed = Must(test::CallApi(
      gateway_port_, "GET", servers->items()[0].Find("url")->text() + "/channel/channels"));
  EXPECT_EQ(listed.status, 200) << listed.body;
}

}  // namespace
}  // namespace ostrel
