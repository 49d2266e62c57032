#pragma once

// The two real programs side by side for a benchmark: the stand-in service (ostrel-sandbox) and a
// gateway pointed at it by the settings the sandbox prints, with one channel linked by the
// sandbox's phone. Construction aborts the benchmark when either program does not come up.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "testing/support/child_process.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/gateway_api.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::bench {

class LinkedGateway {
 public:
  // Any number but the account's is a contact.
  static constexpr std::string_view kContact = "4915550001";

  LinkedGateway() {
    using test::Must;
    if (!sandbox_.Logs("OSTREL_SANDBOX_URL=")) Must(Result<void>(Fail("{}", sandbox_.log())));
    std::map<std::string, std::string> env = test::GatewayEnv(dir_.path(), gateway_port_);
    const std::string settings = sandbox_.log();
    for (const std::string_view line : Split(settings, '\n')) {
      if (const auto pair = Cut(line, "="); pair && pair->first.starts_with("TAMSEL_")) {
        env[std::string(pair->first)] = std::string(pair->second);
      }
    }
    gateway_ = std::make_unique<test::ChildProcess>(OSTREL_GATEWAY_PROGRAM,
                                                    std::vector<std::string>{}, env);
    if (!gateway_->Logs("http server started")) Must(Result<void>(Fail("{}", gateway_->log())));

    channel_ = test::StringField(
        Must(test::CallApi(gateway_port_, "POST", "/api/channel/channels/whatsapp",
                           R"({"name":"phone"})")),
        "id");
    const std::string code = test::StringField(
        Must(test::CallApi(gateway_port_, "POST",
                           fmt::format("/api/channel/channels/{}/connect", channel_))),
        "qrCode");
    Must(test::CallApi(sandbox_port_, "POST", "/scan", fmt::format(R"({{"code":"{}"}})", code)));
    const bool linked = test::Eventually([&] {
      const auto channel = test::CallApi(gateway_port_, "GET", "/api/channel/channels/" + channel_);
      return channel && test::StringField(*channel, "status") == "CONNECTED";
    });
    if (!linked) Must(Result<void>(Fail("the channel was not linked: {}", gateway_->log())));
  }

  // The contact writes `text` through the sandbox's POST /send; fails unless it was delivered.
  void ContactWrites(std::string_view text) const {
    const test::RawResponse sent =
        test::Must(test::CallApi(sandbox_port_, "POST", "/send",
                                 fmt::format(R"({{"from":"{}","text":"{}"}})", kContact, text)));
    if (sent.status != 200) {
      test::Must(Result<void>(Fail("the contact could not send: {}", sent.body)));
    }
  }

  std::uint16_t gateway_port() const { return gateway_port_; }
  std::uint16_t sandbox_port() const { return sandbox_port_; }
  pid_t gateway_pid() const { return gateway_->pid(); }
  const std::string& channel() const { return channel_; }
  const test::TempDir& data_dir() const { return dir_; }

 private:
  test::TempDir dir_;
  const std::uint16_t sandbox_port_ = test::FreePort();
  const std::uint16_t gateway_port_ = test::FreePort();
  test::ChildProcess sandbox_{
      OSTREL_SANDBOX_PROGRAM, {"--port", std::to_string(sandbox_port_)}, {}};
  std::unique_ptr<test::ChildProcess> gateway_;
  std::string channel_;
};

}  // namespace ostrel::bench
