// A stand-in for a sidecar, for the desktop shell's tests. It reads a script from the file named
// like itself plus ".script", one instruction a line:
//
//   health STATUS [BODY]    the next health answer; the last one given repeats
//   silent                  take connections but never answer
//   no_listen               open no port
//   stderr TEXT             write a line to standard error at the start
//   stderr_lines N TEXT     write N lines "TEXT 1" to "TEXT N" to standard error
//   stdout TEXT             write a line to standard output at the start
//   exit_after_ms N CODE    exit with CODE after N milliseconds
//   ignore_sigterm          survive SIGTERM
//   env_file PATH           write "pid", "cwd" and the environment there, a line each
//
// It listens on 127.0.0.1 at the port of CHANNEL_PORT when its name holds "gateway", else of
// API_PORT, and answers the health path of that sidecar; by default with 200 and a document.

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/environment.h"
#include "base/file.h"
#include "base/text.h"
#include "testing/support/http_test_server.h"

extern char** environ;

namespace ostrel::test {
namespace {

constexpr std::string_view kGatewayDocument =
    R"({"status":"ok","components":{"db":{"status":"up","gate":true}}})";
constexpr std::string_view kDaemonDocument =
    R"({"status":"ok","components":{"db":{"status":"up","gate":true,"detail":"fine"}}})";

struct Script {
  std::vector<HttpReply> health;
  bool silent = false;
  bool listen = true;
  std::vector<std::string> stderr_lines;
  std::vector<std::string> stdout_lines;
  std::optional<std::pair<int, int>> exit_after;  // milliseconds, code
  bool ignore_sigterm = false;
  std::string env_file;
};

Script ReadScript(const std::string& path) {
  Script script;
  const auto text = ReadFile(path);
  if (!text) return script;
  for (const std::string_view line : Split(*text, '\n')) {
    const auto parts = Cut(line, " ");
    const std::string_view word = parts ? parts->first : line;
    const std::string_view rest = parts ? parts->second : "";
    if (word == "health") {
      const auto status = Cut(rest, " ");
      script.health.push_back({.status = ParseInt<int>(status ? status->first : rest).value_or(500),
                               .body = std::string(status ? status->second : "")});
    } else if (word == "silent") {
      script.silent = true;
    } else if (word == "no_listen") {
      script.listen = false;
    } else if (word == "stderr") {
      script.stderr_lines.emplace_back(rest);
    } else if (word == "stderr_lines") {
      const auto count = Cut(rest, " ");
      for (int i = 1; count && i <= ParseInt<int>(count->first).value_or(0); ++i) {
        script.stderr_lines.push_back(fmt::format("{} {}", count->second, i));
      }
    } else if (word == "stdout") {
      script.stdout_lines.emplace_back(rest);
    } else if (word == "exit_after_ms") {
      const auto values = Cut(rest, " ");
      if (values) {
        script.exit_after = {ParseInt<int>(values->first).value_or(0),
                             ParseInt<int>(values->second).value_or(0)};
      }
    } else if (word == "ignore_sigterm") {
      script.ignore_sigterm = true;
    } else if (word == "env_file") {
      script.env_file = rest;
    }
  }
  return script;
}

void WriteEnvironment(const std::string& path) {
  std::string text =
      fmt::format("pid={}\ncwd={}\n", ::getpid(), std::filesystem::current_path().native());
  for (char** entry = environ; *entry != nullptr; ++entry) text += std::string(*entry) + "\n";
  const std::string partial = path + ".partial";
  if (WriteFile(partial, text)) std::filesystem::rename(partial, path);
}

int Run(const std::string& self) {
  const Script script = ReadScript(self + ".script");
  if (script.ignore_sigterm) std::signal(SIGTERM, SIG_IGN);
  for (const std::string& line : script.stdout_lines) std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  for (const std::string& line : script.stderr_lines) std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);

  const bool gateway = std::filesystem::path(self).filename().native().contains("gateway");
  const char* const variable = gateway ? "CHANNEL_PORT" : "API_PORT";
  const std::string health_path = gateway ? "/api/health" : "/v1/health";
  const std::vector<HttpReply> answers =
      script.health.empty()
          ? std::vector<HttpReply>{{.body =
                                        std::string(gateway ? kGatewayDocument : kDaemonDocument)}}
          : script.health;
  std::mutex mutex;
  std::size_t asked = 0;  // guarded by mutex

  std::unique_ptr<HttpTestServer> server;
  if (script.listen) {
    const auto port = ParseInt<std::uint16_t>(GetEnv(variable));
    auto started = HttpTestServer::Start(
        [&](const HttpRequestSeen& request) {
          if (script.silent) return HttpReply{.never_answer = true};
          if (request.target != health_path) return HttpReply{.status = 404};
          const std::lock_guard lock(mutex);
          return answers[std::min(asked++, answers.size() - 1)];
        },
        port.value_or(0));
    if (!started) {
      std::fprintf(stderr, "fake sidecar: %s\n", started.error().text().c_str());
      return 1;
    }
    server = *std::move(started);
  }
  // Written once listening, so that a test that reads it can probe at once.
  if (!script.env_file.empty()) WriteEnvironment(script.env_file);

  if (script.exit_after) {
    std::this_thread::sleep_for(std::chrono::milliseconds(script.exit_after->first));
    std::fflush(nullptr);
    std::_Exit(script.exit_after->second);
  }
  while (true) ::pause();
}

}  // namespace
}  // namespace ostrel::test

int main(int, char** argv) { return ostrel::test::Run(argv[0]); }
