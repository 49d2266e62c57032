/*
 * Runs the supervisor against real child processes, fake sidecars that follow short scripts, and
 * compares what the host, the operator output and the process table then show with what is
 * expected. The fixture provides a temporary folder, two ports passed on through the environment,
 * and mostly shortened waits. Scripts must be in place before Start spawns the sidecars; after it
 * the tests poll, because the work runs on the supervisor's own threads. Events and log records
 * meet in the recording host, so their order can be compared, while operator lines go to a
 * separate list under a mutex. Two tests end a whole process and check its exit code and standard
 * error.
 */
#include "desktop/sidecars/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "base/defer.h"
#include "base/file.h"
#include "base/text.h"
#include "desktop/sidecars/json_text.h"
#include "desktop/sidecars/test_doubles.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/http_test_server.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::sidecars {

// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison, so it has
// to stay outside the unnamed namespace below, where that lookup does not reach.
void PrintTo(const SidecarFailure& failure, std::ostream* out) {
  *out << SidecarFailureJson(failure);
}

namespace {

using test::Eventually;
using test::Must;

constexpr std::string_view kDaemonOk = R"({"status":"ok","components":{}})";
// The entries compared with the recording host's shown(), one for each of the two windows.
// Comparing the whole list also catches a window that is shown twice or in the wrong order.
constexpr std::string_view kShownMain = "main over boot-error";
constexpr std::string_view kShownBootError = "boot-error over main";

class SupervisorTest : public testing::Test {
 protected:
  // The variables belong to the whole test process, so they have to be set before a test builds
  // its descriptors and spawns anything. The third one exists only to prove that a sidecar also
  // inherits variables the supervisor knows nothing about.
  SupervisorTest() {
    std::filesystem::create_directories(resources_ / "daemon-runtime");
    ::setenv("API_PORT", std::to_string(daemon_port_).c_str(), 1);
    ::setenv("CHANNEL_PORT", std::to_string(gateway_port_).c_str(), 1);
    ::setenv("OSTREL_TEST_INHERITED", "inherited", 1);
  }

  // The sidecar `name` beside the shell, following `script`, writing its environment to a file.
  void Install(std::string_view name, std::string script) {
    // The env_file line comes last, after the test's own directives. An empty script is a sidecar
    // that listens and answers its health probe well.
    test::InstallFakeSidecar(app_, name, script + "\nenv_file " + EnvFile(name));
  }

  std::string EnvFile(std::string_view name) const { return dir_ / (std::string(name) + ".env"); }

  // The environment that the sidecar wrote, once it has.
  std::map<std::string, std::string> EnvOf(std::string_view name) const {
    // Stays empty when the file never appears; the callers' at() then throws, which fails the test
    // instead of letting it go on with made-up values.
    std::map<std::string, std::string> env;
    if (!Eventually([&] { return std::filesystem::exists(EnvFile(name)); })) return env;
    // Held in a named variable because the lines are views into it.
    const std::string text = Must(ReadFile(EnvFile(name)));
    for (const std::string_view line : Split(text, '\n')) {
      if (const auto parts = Cut(line, "=")) env.emplace(parts->first, parts->second);
    }
    return env;
  }

  // Waits for the sidecar's environment file, so it can be called right after a spawn. The pid is
  // the one the sidecar wrote itself.
  pid_t PidOf(std::string_view name) const { return std::stoi(EnvOf(name).at("pid")); }

  // The supervisor calls back into host_ and output_ from its threads. Tests hold it in a local
  // variable, so it is destroyed, and its threads stopped, before the fixture's members go. Log
  // records are noted in host_ beside the events, which is what makes their relative order
  // testable.
  std::unique_ptr<SidecarSupervisor> NewSupervisor(SidecarTimings timings = Fast()) {
    return std::make_unique<SidecarSupervisor>(
        host_, SidecarDescriptors(dir_ / "data", resources_),
        SupervisorOptions{
            .self_executable = app_ / "ostrel_desktop",
            .timings = timings,
            .log = Logger([this](const LogRecord& record) { host_.Note(record.message); },
                          LogLevel::kDebug),
            .output = [this](std::string_view line) {
              const std::lock_guard lock(mutex_);
              output_.emplace_back(line);
            }});
  }

  // The boot deadline stays generous so that a slow machine does not turn a good boot into a
  // failure. The 60s of exit_by_hand keep the supervisor from ending the test process after a
  // signal; the test of that path sets its own value.
  static SidecarTimings Fast() {
    return {.boot_deadline = 30s,
            .boot_retry_pause = 10ms,
            .supervision_period = 20ms,
            .probe_timeout = 2s,
            .stop_grace = 300ms,
            .liveness_step = 5ms,
            .exit_by_hand = 60s};
  }

  std::vector<std::string> output() const {
    const std::lock_guard lock(mutex_);
    return output_;
  }

  // True once either window has been shown, so a test still has to check which one it was.
  bool Booted() const {
    return Eventually([&] { return !host_.shown().empty(); });
  }

  const test::TempDir dir_;
  // This and resources_ are built from dir_, which therefore has to be declared before them.
  const std::filesystem::path app_ = dir_ / "app";
  const std::filesystem::path resources_ = dir_ / "resources";
  const std::uint16_t daemon_port_ = test::FreePort();
  const std::uint16_t gateway_port_ = test::FreePort();
  test::RecordingHost host_;
  mutable std::mutex mutex_;
  std::vector<std::string> output_;
};

// Signal 0 delivers nothing and only asks whether the pid exists. A dead child that has not been
// collected still exists, so for a child of this process this also proves that the supervisor
// collected it.
bool Gone(pid_t pid) {
  return Eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

// Whether the process has ended: gone, or dead and waiting for its new parent to collect it.
bool Ended(pid_t pid) {
  // An error other than ESRCH, such as a lack of permission, means that the process exists.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  FILE* ps = ::popen(fmt::format("/bin/ps -o stat= -p {}", pid).c_str(), "r");
  if (ps == nullptr) return false;
  char state = '\0';
  (void)std::fscanf(ps, " %c", &state);
  ::pclose(ps);
  // The first letter of the ps state is Z for a process that is dead but not yet collected.
  return state == 'Z';
}

TEST_F(SupervisorTest, ShowsTheMainWindowOnceBothAnswer) {
  // Answers that fail are asked again.
  Install("ostrel-daemon", "health 503\nhealth 503\nhealth 200 " + std::string(kDaemonOk));
  Install("ostrel-gateway", "");
  auto supervisor = NewSupervisor();
  supervisor->Start();
  ASSERT_TRUE(Booted());
  // Waited for separately, because Booted looks at the windows only.
  ASSERT_TRUE(Eventually([&] { return host_.events("sidecar:ready").size() == 2; }));

  const auto daemon = EnvOf("ostrel-daemon");
  const auto gateway = EnvOf("ostrel-gateway");
  const std::string parent = std::to_string(::getpid());
  // A process reports its working directory with symbolic links resolved, and the temporary folder
  // may lie behind one, so the expected path is resolved too.
  EXPECT_EQ(daemon.at("cwd"), std::filesystem::canonical(resources_ / "daemon-runtime").native());
  EXPECT_EQ(daemon.at("API_PORT"), std::to_string(daemon_port_));
  EXPECT_EQ(daemon.at("OSTREL_DATA_DIR"), dir_ / "data");
  EXPECT_EQ(daemon.at("OSTREL_MIGRATIONS_DIR"), (resources_ / "migrations").native());
  EXPECT_EQ(daemon.at("API_GATEWAY_URL"), "http://localhost:3032");
  EXPECT_EQ(daemon.at("DAEMON_ENV"), "production");
  EXPECT_EQ(daemon.at("OSTREL_PARENT_PID"), parent);
  EXPECT_EQ(daemon.at("OSTREL_TEST_INHERITED"), "inherited");
  // The gateway has no folder of its own and runs in the one this process runs in.
  EXPECT_EQ(gateway.at("cwd"), std::filesystem::current_path().native());
  EXPECT_EQ(gateway.at("CHANNEL_PORT"), std::to_string(gateway_port_));
  EXPECT_EQ(gateway.at("CHANNEL_ALLOWED_ORIGINS"), "app://localhost,http://localhost:5173");
  EXPECT_EQ(gateway.at("OSTREL_PARENT_PID"), parent);

  std::this_thread::sleep_for(100ms);  // a few supervision passes; none may report anything
  EXPECT_TRUE(host_.events("supervision-changed").empty());
  EXPECT_EQ(supervisor->State(), SupervisionState::Healthy());

  // Its own SIGTERMs on the way out are no deaths to report.
  supervisor.reset();
  // Both pids were read before the reset. The single output line expected below also shows that
  // neither sidecar needed a SIGKILL.
  EXPECT_TRUE(Gone(std::stoi(daemon.at("pid"))));
  EXPECT_TRUE(Gone(std::stoi(gateway.at("pid"))));
  EXPECT_EQ(host_.shown(), std::vector<std::string>{std::string(kShownMain)});
  EXPECT_TRUE(host_.events("supervision-changed").empty());
  EXPECT_EQ(output(), std::vector<std::string>{
                          "ostrel-shell: shutting down — SIGTERM to 2 sidecar process(es)"});
}

// Each case breaks only the daemon's boot and expects the same route: one failure, one error
// event, the boot-error window, and a gateway that becomes ready all the same.
TEST_F(SupervisorTest, RoutesABootFailureToTheErrorWindowWithItsReason) {
  struct Case {
    std::string what;
    std::optional<std::string> script;  // none: no executable
    bool take_port;
    std::string reason;
    std::vector<std::string> stderr_lines;
    std::string diagnostic;  // recorded after the event, if any
  };
  std::vector<std::string> last_lines;
  for (int i = 11; i <= 60; ++i) last_lines.push_back(fmt::format("line {}", i));
  const std::string port = std::to_string(daemon_port_);
  // Cases without a diagnostic leave it empty, which skips the order check at the end. In the last
  // case one of the two spaces after "stderr" separates the directive from its text and the other
  // is kept, while the trailing space, tab and carriage return are trimmed.
  const Case cases[] = {
      {"missing",
       std::nullopt,
       false,
       "spawn setup failed: " + (app_ / "ostrel-daemon").native() + ": No such file or directory",
       {}},
      {"port taken",
       "",
       true,
       "port :" + port +
           " is already taken by another process (Address already in use) — "
           "refusing to boot onto a port this shell does not own",
       {},
       "[ostrel-daemon] port :" + port + " is already taken by another process"},
      {"silent", "silent\nstderr_lines 60 line", false,
       "no healthy response from :" + port + " within 1s", last_lines,
       "[ostrel-daemon] never became healthy — routing boot to the error splash"},
      // An exit during the boot waits out the deadline, and keeps what the sidecar said.
      {"exits",
       "no_listen\nstderr  dying words \t\r\nexit_after_ms 0 3",
       false,
       "no healthy response from :" + port + " within 1s",
       {" dying words"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(app_);
    std::filesystem::remove_all(dir_ / "ostrel-daemon.env");
    // Without this, Booted would return at once on the window of the case before.
    host_.Clear();
    if (c.script) Install("ostrel-daemon", *c.script);
    Install("ostrel-gateway", "");
    // Declared outside the branch and before the supervisor, so the port stays taken for the
    // supervisor's whole life and is free again for the next case.
    std::unique_ptr<test::HttpTestServer> squatter;
    if (c.take_port) {
      squatter = Must(
          test::HttpTestServer::Start([](const auto&) { return test::HttpReply{}; }, daemon_port_));
    }
    // The deadline also appears in the reason: 1s here is the "within 1s" of the two cases that
    // time out.
    SidecarTimings timings = Fast();
    timings.boot_deadline = 1s;  // long enough for the lines it writes at once to arrive
    auto supervisor = NewSupervisor(timings);
    supervisor->Start();
    ASSERT_TRUE(Booted());

    EXPECT_EQ(host_.shown(), std::vector<std::string>{std::string(kShownBootError)});
    const SidecarFailure failure{"ostrel-daemon", c.reason, c.stderr_lines};
    EXPECT_EQ(supervisor->BootFailures(), std::vector<SidecarFailure>{failure});
    EXPECT_EQ(host_.events("sidecar:error"),
              std::vector<std::string>{JsonString("ostrel-daemon: " + c.reason)});
    EXPECT_EQ(host_.events("sidecar:ready"), std::vector<std::string>{R"("ostrel-gateway")"});
    if (!c.diagnostic.empty()) {
      // The event comes first, then its diagnostic.
      const std::vector<std::string> timeline = host_.events();
      const auto event = std::ranges::find_if(
          timeline, [](const std::string& line) { return line.starts_with("sidecar:error "); });
      const auto diagnostic = std::ranges::find_if(timeline, [&](const std::string& line) {
        return line.starts_with("log " + c.diagnostic);
      });
      ASSERT_NE(diagnostic, timeline.end()) << Join(timeline, "\n");
      // A missing event fails here as well: its position is then the timeline's length, which is
      // less than no diagnostic's position.
      EXPECT_LT(event - timeline.begin(), diagnostic - timeline.begin()) << Join(timeline, "\n");
    }
  }
}

TEST_F(SupervisorTest, ReportsDeathsWhileTheApplicationRuns) {
  // The stdout line must not turn up in the failure expected at the end, which carries standard
  // error only.
  Install("ostrel-daemon", "stdout not for the gate\nstderr daemon says hi");
  Install("ostrel-gateway", "");
  auto supervisor = NewSupervisor();
  supervisor->Start();
  ASSERT_TRUE(Booted());

  ::kill(PidOf("ostrel-gateway"), SIGKILL);
  ASSERT_TRUE(Eventually([&] { return host_.events("supervision-changed").size() == 1; }));
  EXPECT_EQ(host_.events("supervision-changed")[0],
            R"({"state":{"kind":"down","sidecar":"gateway"}})");
  // A dead gateway changes the reported state but neither the window nor the list of failures; the
  // daemon's death below changes all three.
  EXPECT_EQ(host_.shown(), std::vector<std::string>{std::string(kShownMain)});
  EXPECT_TRUE(supervisor->BootFailures().empty());

  ::kill(PidOf("ostrel-daemon"), SIGKILL);
  ASSERT_TRUE(Eventually([&] { return host_.shown().size() == 2; }));
  EXPECT_EQ(host_.shown()[1], kShownBootError);
  EXPECT_EQ(host_.events("supervision-changed").back(),
            R"({"state":{"kind":"down","sidecar":"daemon"}})");
  EXPECT_EQ(supervisor->BootFailures(),
            (std::vector<SidecarFailure>{
                {"ostrel-daemon", "sidecar died while the app was running", {"daemon says hi"}}}));
}

// The first answer completes the boot. The three 503s then go to supervision probes: the first two
// report nothing, the third reports degraded, and the single 200 after them reports healthy.
TEST_F(SupervisorTest, DegradesAtTheThirdBadAnswerAndRecoversAtOneGood) {
  const std::string ok(kDaemonOk);
  Install("ostrel-daemon",
          "health 200 " + ok + "\nhealth 503\nhealth 503\nhealth 503\nhealth 200 " + ok);
  Install("ostrel-gateway", "");
  auto supervisor = NewSupervisor();
  supervisor->Start();
  ASSERT_TRUE(Booted());
  // Waits for two or more, then a little longer, so that a surplus report shows up as a difference
  // between the lists below.
  ASSERT_TRUE(Eventually([&] { return host_.events("supervision-changed").size() >= 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host_.events("supervision-changed"),
            (std::vector<std::string>{R"({"state":{"kind":"degraded","sidecar":"daemon"}})",
                                      R"({"state":{"kind":"healthy"}})"}));
  EXPECT_EQ(host_.shown(), std::vector<std::string>{std::string(kShownMain)});
}

TEST_F(SupervisorTest, KillsWhatIgnoresSigtermAfterTheGraceAndOnASignal) {
  Install("ostrel-daemon", "ignore_sigterm");
  Install("ostrel-gateway", "ignore_sigterm");
  auto supervisor = NewSupervisor();
  supervisor->Start();
  ASSERT_TRUE(Booted());
  const pid_t daemon = PidOf("ostrel-daemon");
  const pid_t gateway = PidOf("ostrel-gateway");

  ::kill(::getpid(), SIGTERM);
  // KillAll comes before the request to exit, so once the 0 is noted both sidecars must be down.
  // The recording host only notes the request, which is why this process lives on to check.
  ASSERT_TRUE(Eventually([&] { return host_.exits() == std::vector<int>{0}; }));
  EXPECT_TRUE(Gone(daemon));
  EXPECT_TRUE(Gone(gateway));
  EXPECT_EQ(output(),
            (std::vector<std::string>{
                "ostrel-shell: signal 15 — taking the sidecars down first",
                "ostrel-shell: shutting down — SIGTERM to 2 sidecar process(es)",
                fmt::format("ostrel-shell: sidecar pid {} ignored SIGTERM within the grace — "
                            "SIGKILLed",
                            daemon),
                fmt::format("ostrel-shell: sidecar pid {} ignored SIGTERM within the grace — "
                            "SIGKILLed",
                            gateway)}));
  EXPECT_TRUE(host_.events("supervision-changed").empty());
  EXPECT_EQ(host_.shown(), std::vector<std::string>{std::string(kShownMain)});
  supervisor.reset();  // as the shell does once its event loop has ended
}

TEST_F(SupervisorTest, LeavesByHandWhenTheEventLoopHangsAfterASignal) {
  // This style starts the test program afresh for the statement, so the signals and the
  // supervisor's threads stay out of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With no descriptors there is nothing to take down, so the two expected lines follow each other
  // directly. They reach standard error, which the pattern is matched against, because the output
  // option keeps its default. The sleep plays the hanging event loop, and 130 is 128 plus SIGINT's
  // 2.
  EXPECT_EXIT(
      {
        SidecarTimings timings = Fast();
        timings.exit_by_hand = 50ms;
        SidecarSupervisor supervisor(
            host_, {}, {.self_executable = app_ / "ostrel_desktop", .timings = timings});
        supervisor.Start();
        ::kill(::getpid(), SIGINT);
        ::kill(::getpid(), SIGINT);  // a second one changes nothing
        std::this_thread::sleep_for(60s);
      },
      testing::ExitedWithCode(130),
      "signal 2 — taking the sidecars down first\n"
      "ostrel-shell: event loop did not exit — leaving by hand");
}

// As the display library does when the display is lost: exit() from within the event loop.
TEST_F(SupervisorTest, TakesTheSidecarsDownBeforeAnExitEndsTheProcess) {
  Install("ostrel-daemon", "");
  Install("ostrel-gateway", "ignore_sigterm");
  // Forked as it stands, so that the process that ends shares the fixture's folder; this one has
  // started no thread yet.
  GTEST_FLAG_SET(death_test_style, "fast");
  // std::exit does not unwind the stack, so the supervisor's destructor never runs here and the
  // takedown has to come from what Start registered through TakeDownAtExit. A failed boot leaves
  // through _Exit with 2, which skips exit handlers and cannot be mistaken for the expected 1.
  EXPECT_EXIT(
      {
        SidecarSupervisor supervisor(
            host_, SidecarDescriptors(dir_ / "data", resources_),
            {.self_executable = app_ / "ostrel_desktop", .timings = Fast()});
        supervisor.Start();
        if (!Booted()) std::_Exit(2);
        std::exit(1);
      },
      testing::ExitedWithCode(1),
      "ostrel-shell: shutting down — SIGTERM to 2 sidecar process\\(es\\)\n"
      "ostrel-shell: sidecar pid [0-9]+ ignored SIGTERM within the grace — SIGKILLed");
  // Gone when the process ended, not some time after.
  for (const pid_t sidecar : {PidOf("ostrel-daemon"), PidOf("ostrel-gateway")}) {
    // The sidecars were children of the process that ended, so this one cannot collect them and
    // one may linger as a zombie. Ended accepts that and looks just once, where Gone would wait
    // and hide a late death.
    EXPECT_TRUE(Ended(sidecar)) << sidecar;
  }
}

// Three processes stand in for an earlier run: one that obeys SIGTERM, one that ignores it, and
// one with a sidecar's name in another folder, which has to survive.
TEST_F(SupervisorTest, SweepsLeftoversBesideTheShellOnly) {
  const std::string script = "no_listen\nenv_file ";
  const auto leftover = test::InstallFakeSidecar(app_, "ostrel-gateway", script + EnvFile("a"));
  const auto stubborn =
      test::InstallFakeSidecar(app_, "ostrel-daemon", "ignore_sigterm\n" + script + EnvFile("b"));
  const auto stranger =
      test::InstallFakeSidecar(dir_ / "elsewhere", "ostrel-gateway", script + EnvFile("c"));
  std::vector<std::unique_ptr<ChildProcess>> children;
  std::vector<std::jthread> collectors;  // joined first, once the children are killed
  // Declared after the collectors, so it runs before they are joined, also when a check throws.
  // Otherwise a join could wait forever for the stranger, which the sweep leaves running.
  const Defer kill_children([&] {
    for (const auto& child : children) child->ForceKill();
  });
  for (const auto& program : {leftover, stubborn, stranger}) {
    auto started = Must(ChildProcess::Spawn({.program = program}));
    // Collects each child as soon as it dies; a swept one would otherwise stay a zombie of this
    // process and still answer signal 0. The thread keeps its own copy of the reaper, since
    // `started` ends with the iteration.
    collectors.emplace_back([reaper = started.reaper] { reaper->WaitAndCollect(); });
    children.push_back(std::move(started.child));
  }
  const auto a = static_cast<std::uint32_t>(PidOf("a"));
  const auto b = static_cast<std::uint32_t>(PidOf("b"));
  const pid_t c = PidOf("c");

  auto supervisor = NewSupervisor();
  std::vector<Reaped> expected = {{leftover.native(), a, false}, {stubborn.native(), b, true}};
  // The sweep's result is compared in pid order, and pids need not rise in the order of spawning
  // because the system reuses them.
  std::ranges::sort(expected, {}, &Reaped::pid);
  EXPECT_EQ(supervisor->SweepLeftovers(), expected);
  // One heading and one line for each of the two processes reaped.
  EXPECT_EQ(output().size(), 3u);
  EXPECT_EQ(output()[0],
            "ostrel-shell: startup sweep — 2 sidecar process(es) left by a previous run");
  EXPECT_EQ(output()[1], fmt::format("ostrel-shell: reaped pid {} via {} — {}", expected[0].pid,
                                     expected[0].forced ? "SIGKILL" : "SIGTERM", expected[0].path));
  EXPECT_EQ(::kill(c, 0), 0);
}

}  // namespace
}  // namespace ostrel::sidecars
