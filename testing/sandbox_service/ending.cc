#include "testing/sandbox_service/ending.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace ostrel::sandbox {
namespace {

// The signals whose default would end the program without a word. SIGINT and SIGTERM are
// reported by main, which waits for them.
constexpr std::array kFatal = {SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGABRT, SIGHUP,
                               SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ};

// Made before any signal can come, since the handler may only write what is ready.
struct Reports {
  std::string program;
  std::array<std::string, NSIG> by_signal;
};

Reports& TheReports() {
  static auto* const reports = new Reports;  // never destroyed: a signal may come during exit
  return *reports;
}

void OnFatalSignal(int signal) {
  const std::string& line = TheReports().by_signal[static_cast<std::size_t>(signal)];
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  // The handler was reset on entry: the signal now ends the program as it would have.
  ::raise(signal);
}

[[noreturn]] void OnTerminate() {
  std::string cause = "terminate called without an active exception";
  if (const std::exception_ptr exception = std::current_exception()) {
    try {
      std::rethrow_exception(exception);
    } catch (const std::exception& error) {
      cause = std::string("uncaught exception: ") + error.what();
    } catch (...) {
      cause = "uncaught exception of an unknown type";
    }
  }
  std::fprintf(stderr, "%s: ending on %s\n", TheReports().program.c_str(), cause.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::string_view SignalName(int signal) {
  static const std::array<std::string, NSIG> names = [] {
    std::array<std::string, NSIG> all;
    for (int each = 1; each < NSIG; ++each) {
      const char* description = ::strsignal(each);
      all[static_cast<std::size_t>(each)] =
          fmt::format("signal {} ({})", each, description ? description : "unknown");
    }
    return all;
  }();
  if (signal <= 0 || signal >= NSIG) return "an unknown signal";
  return names[static_cast<std::size_t>(signal)];
}

void ReportEveryEnding(std::string_view program) {
  Reports& reports = TheReports();
  reports.program = std::string(program);
  for (const int signal : kFatal) {
    reports.by_signal[static_cast<std::size_t>(signal)] =
        fmt::format("{}: ending on {}\n", program, SignalName(signal));
  }
  // A stack overflow still gets its line: the handler runs on a stack of its own.
  static std::array<char, 64 * 1024> alternate;
  const stack_t stack{.ss_sp = alternate.data(), .ss_flags = 0, .ss_size = alternate.size()};
  ::sigaltstack(&stack, nullptr);
  struct sigaction action{};
  action.sa_handler = OnFatalSignal;
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal : kFatal) ::sigaction(signal, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(OnTerminate);
}

}  // namespace ostrel::sandbox
