/*
 * Boots the sidecars, watches them while the application runs and takes them down at its end.
 * Start installs the exit hook and signal handlers, sweeps leftovers and calls Boot for each
 * sidecar; a started one gets a task that collects its exit, one that reads its output and one
 * that probes it. Their results meet in gate_ until the boot is decided and in monitor_
 * afterwards, and ApplyReveal and React turn them into windows and events. Shutdown goes through
 * registry_.KillAll, and the tasks look at registry_.shutting_down() so as not to report ends that
 * the shell caused.
 */
#include "desktop/sidecars/supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/text.h"
#include "desktop/sidecars/json_text.h"
#include "desktop/sidecars/probe.h"
#include "desktop/sidecars/process.h"
#include "desktop/sidecars/wake_pipe.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace ostrel::sidecars {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHandledSignals[] = {SIGTERM, SIGINT, SIGHUP};
// A line longer than this is cut into pieces, so that a child cannot make the shell hold it all.
constexpr std::size_t kLongestLine = 64 * 1024;
// How long a watching thread sleeps between looks, should a wake-up be missed.
constexpr int kLongestPollMillis = 1000;

std::filesystem::path RunningExecutable() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // The first call has no room and only reports the size needed. That size counts the terminating
  // null, so the string is cut to its text below.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(std::strlen(path.c_str()));
  return path;
#else
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error);
#endif
}

// Where the sidecar executables lie: beside the shell, or one folder up from "deps".
std::filesystem::path SidecarFolder(const std::filesystem::path& self_executable) {
  std::filesystem::path folder = self_executable.parent_path();
  // For example, /build/deps/shell gives /build, while /opt/app/shell gives /opt/app.
  if (folder.filename() == "deps" && folder.has_parent_path()) folder = folder.parent_path();
  return folder;
}

// "60s" for whole seconds, else the short form of the duration.
std::string Seconds(Duration duration) {
  if (duration % std::chrono::seconds(1) == Duration::zero()) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(duration).count());
  }
  return FormatDuration(duration);
}

// Opens and closes a listener on 127.0.0.1 as a server would; the system's text when it cannot.
Result<void> CheckPortFree(std::uint16_t port) {
  // Closed on every return, so the check itself does not keep the port from the sidecar that is
  // about to bind it.
  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  if (!listener) return Fail(Error(std::error_code(errno, std::generic_category()).message()));
  ::fcntl(listener.get(), F_SETFD, FD_CLOEXEC);
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 128) != 0) {
    return Fail(Error(std::error_code(errno, std::generic_category()).message()));
  }
  return {};
}

// Unicode's white space at the end of a line, the line end included.
std::string_view TrimTrailingWhiteSpace(std::string_view line) {
  static constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                               "\u2029", "\u202f", "\u205f", "\u3000"};
  while (true) {
    const std::size_t before = line.size();
    while (!line.empty() && std::string_view(" \t\n\v\f\r").contains(line.back())) {
      line.remove_suffix(1);
    }
    // These take several bytes each, so they are matched as whole suffixes. They can alternate
    // with plain blanks, hence the outer loop: in "a", space, U+00A0, space, the first pass
    // removes the last two, the second the remaining space, and the third finds nothing and
    // returns.
    for (const std::string_view wide : kWide) line = TrimSuffix(line, wide);
    if (line.size() == before) return line;
  }
}

// Splits what a pipe delivers into lines.
class LineSplitter {
 public:
  // Hands each complete line, without its line feed, to `take`.
  template <typename Take>
  void Add(std::string_view piece, Take take) {
    pending_.append(piece);
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos;
         start = end + 1) {
      // The view points into pending_ and is valid only during the call, so `take` must copy what
      // it keeps. With "ab" pending, the piece "c\nd" hands over "abc" and leaves "d".
      take(std::string_view(pending_).substr(start, end - start));
    }
    pending_.erase(0, start);
    // What is left has no line feed; each full 65536 bytes of it goes out as a line of its own.
    while (pending_.size() >= kLongestLine) {
      take(std::string_view(pending_).substr(0, kLongestLine));
      pending_.erase(0, kLongestLine);
    }
  }

  // The last line, when the stream ended without a line feed.
  template <typename Take>
  void Finish(Take take) {
    if (!pending_.empty()) take(std::string_view(pending_));
    pending_.clear();
  }

 private:
  std::string pending_;
};

// Reads what a non-blocking pipe holds now. False once it has ended.
template <typename Take>
bool ReadAvailable(UniqueFd& pipe, LineSplitter& lines, Take take) {
  char buffer[16 * 1024];
  // Needs a non-blocking descriptor, or the read after the last byte would wait. A closed pipe
  // skips the loop and gives false again, so Finish runs once per stream.
  while (pipe) {
    const ssize_t size = ::read(pipe.get(), buffer, sizeof buffer);
    if (size > 0) {
      lines.Add(std::string_view(buffer, size), take);
    } else if (size < 0 && errno == EINTR) {
      continue;
    } else if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      // End of file, or an error that cannot be waited out: the unfinished last line is handed
      // over before the pipe closes.
      lines.Finish(take);
      pipe.Close();
    }
  }
  return false;
}

void SetNonBlocking(const UniqueFd& fd) {
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

std::string OptionalNumber(const std::optional<int>& number) {
  return number ? std::to_string(*number) : "none";
}

// Where the signal handler writes the number of each signal; -1 while nobody listens.
std::atomic<int> signal_pipe = -1;

// Runs inside a signal handler, where only async-signal-safe calls are allowed, so it does no more
// than write one byte; WatchSignals does the rest on a normal thread. errno is put back because
// the interrupted code may be about to read it.
void OnSignal(int signal) {
  const int fd = signal_pipe.load();
  if (fd < 0) return;
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  (void)!::write(fd, &byte, 1);
  errno = saved;
}

// The supervisor whose sidecars exit() takes down; null while there is none.
std::mutex exiting_mutex;
SidecarSupervisor* exiting_supervisor = nullptr;  // guarded by exiting_mutex

}  // namespace

// A started sidecar as its watching threads see it.
struct SidecarSupervisor::Child {
  Child(std::string name, SidecarService service, WakePipe wake)
      : name(std::move(name)), service(service), wake(std::move(wake)) {}

  const std::string name;
  const SidecarService service;
  // Both pipes are set during the launch, before the watching threads start, and then used by
  // WatchChild alone, so they need no lock.
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
  std::shared_ptr<ChildReaper> reaper;
  const WakePipe wake;  // told when the child is collected, and when the watch must end
  std::mutex mutex;
  std::optional<ExitStatus> exit;  // guarded by mutex
};

// What it takes to undo the handlers, indexed like kHandledSignals: previous[i] is restored only
// where installed[i] is true.
struct SidecarSupervisor::Signals {
  WakePipe pipe;
  struct sigaction previous[std::size(kHandledSignals)] = {};
  bool installed[std::size(kHandledSignals)] = {};
};

// The gate's count, the monitor's list and names_ are all taken from the descriptors here, because
// Start later moves the descriptors away.
SidecarSupervisor::SidecarSupervisor(SidecarHost& host, std::vector<Sidecar> descriptors,
                                     SupervisorOptions options)
    : host_(host),
      descriptors_(std::move(descriptors)),
      options_(std::move(options)),
      self_executable_(options_.self_executable.empty() ? RunningExecutable()
                                                        : options_.self_executable),
      gate_(descriptors_.size()),
      monitor_([&] {
        std::vector<std::pair<SidecarService, std::string>> services;
        services.reserve(descriptors_.size());
        for (const Sidecar& sidecar : descriptors_)
          services.emplace_back(sidecar.service, sidecar.name);
        return services;
      }()),
      registry_(options_.timings.stop_grace, options_.timings.liveness_step, options_.output) {
  for (const Sidecar& sidecar : descriptors_) names_.push_back(sidecar.name);
}

SidecarSupervisor::~SidecarSupervisor() {
  {
    // Waits for an exit() that is taking the sidecars down already.
    const std::lock_guard lock(exiting_mutex);
    if (exiting_supervisor == this) exiting_supervisor = nullptr;
  }
  // The sidecars must end before the tasks are stopped: each exit task ignores its context and
  // sits in WaitAndCollect until its child is gone.
  KillAll();
  tasks_.Stop();
  // Handlers that a later supervisor installed are its own to undo.
  if (int mine = signals_ ? signals_->pipe.write_fd() : -1;
      mine >= 0 && signal_pipe.compare_exchange_strong(mine, -1)) {
    for (std::size_t i = 0; i < std::size(kHandledSignals); ++i) {
      if (signals_->installed[i]) ::sigaction(kHandledSignals[i], &signals_->previous[i], nullptr);
    }
  }
}

// The order matters. The exit hook and handlers stand before any child exists, so an early end
// still takes children down, and leftovers go before the port checks, which would fail on a port
// that a leftover still holds. The descriptors are moved out, so a second call boots nothing.
void SidecarSupervisor::Start() {
  TakeDownAtExit();
  InstallSignalHandlers();
  (void)SweepLeftovers();
  std::vector<Sidecar> descriptors = std::exchange(descriptors_, {});
  for (Sidecar& sidecar : descriptors) Boot(std::move(sidecar));
}

void SidecarSupervisor::KillAll() { registry_.KillAll(); }

std::vector<Reaped> SidecarSupervisor::SweepLeftovers() {
  return ReapPreviousRun(self_executable_, names_, options_.timings.stop_grace,
                         options_.timings.liveness_step, options_.output);
}

// Tells the interface first, then counts the arrival. A failed emit is only logged, since without
// the arrival the gate would never complete and no window would be shown. BuildFailure copies the
// stderr lines kept so far.
void SidecarSupervisor::FailBoot(const std::string& name, const std::string& reason,
                                 std::optional<BootDiagnostic> diagnostic) {
  if (auto sent = host_.Emit(kSidecarErrorEvent, JsonString(name + ": " + reason)); !sent) {
    options_.log.Debugf("[{}] could not emit the boot failure: {}", name, sent.error());
  }
  if (diagnostic) options_.log.Write(diagnostic->level, diagnostic->text);
  if (auto reveal = gate_.Arrive(gate_.BuildFailure(name, reason))) ApplyReveal(*reveal);
}

// A sidecar must arrive at the gate exactly once: the early returns here go through FailBoot,
// except during shutdown, and otherwise ProbeUntilReady makes the arrival.
void SidecarSupervisor::Boot(Sidecar sidecar) {
  // Without this check, a foreign server on the port could answer the health probe and pass for
  // the sidecar.
  if (auto free = CheckPortFree(sidecar.port); !free) {
    const std::string reason = fmt::format(
        "port :{} is already taken by another process ({}) — refusing to boot onto a "
        "port this shell does not own",
        sidecar.port, free.error());
    FailBoot(sidecar.name, reason,
             BootDiagnostic{LogLevel::kError, fmt::format("[{}] {}", sidecar.name, reason)});
    return;
  }
  const std::filesystem::path program = SidecarFolder(self_executable_) / sidecar.name;
  if (::access(program.c_str(), X_OK) != 0) {
    FailBoot(sidecar.name, fmt::format("spawn setup failed: {}: {}", RepairUtf8(program.native()),
                                       std::error_code(errno, std::generic_category()).message()));
    return;
  }

  auto wake = WakePipe::New();
  if (!wake) {
    FailBoot(sidecar.name, fmt::format("spawn failed: {}", wake.error()));
    return;
  }
  auto child = std::make_shared<Child>(sidecar.name, sidecar.service, *std::move(wake));
  const auto launched = registry_.Launch([&]() -> Result<std::unique_ptr<Supervised>> {
    TRY_ASSIGN(ChildProcess::Started started,
               ChildProcess::Spawn({.program = program, .env = sidecar.env, .cwd = sidecar.cwd}));
    child->stdout_pipe = std::move(started.stdout_pipe);
    child->stderr_pipe = std::move(started.stderr_pipe);
    child->reaper = std::move(started.reaper);
    return std::unique_ptr<Supervised>(std::move(started.child));
  });
  if (!launched) {
    if (launched.error().Is(kErrShuttingDown)) return;  // the shell is on its way out
    FailBoot(sidecar.name, fmt::format("spawn failed: {}", launched.error()));
    return;
  }

  // Collecting at once keeps the pid from being reused while the registry may still signal it.
  tasks_.Spawn(sidecar.name + " exit", [child](const Context&) {
    const ExitStatus status = child->reaper->WaitAndCollect();
    {
      const std::lock_guard lock(child->mutex);
      child->exit = status;
    }
    // Told after the status is stored, so the woken WatchChild finds it.
    child->wake.Notify();
  });
  tasks_.Spawn(sidecar.name + " output",
               [this, child](const Context& ctx) { WatchChild(ctx, child); });
  std::string task_name = sidecar.name + " boot probe";  // before the move below
  tasks_.Spawn(std::move(task_name), [this, sidecar = std::move(sidecar)](const Context& ctx) {
    ProbeUntilReady(ctx, sidecar);
  });
}

// Probes, and pauses between tries, until the sidecar answers, the deadline passes or the shell
// shuts down. Only the first two arrive at the gate; on shutdown the task leaves silently, and no
// window is switched.
void SidecarSupervisor::ProbeUntilReady(const Context& ctx, const Sidecar& sidecar) {
  const SidecarTimings& timings = options_.timings;
  const Clock::time_point deadline = Clock::now() + timings.boot_deadline;
  while (!registry_.shutting_down()) {
    // Bounded by the deadline, so that a listener that never answers cannot hold the boot.
    const Context probe_ctx = ctx.WithTimeout(deadline - Clock::now());
    const bool healthy =
        std::holds_alternative<ProbeHealthy>(Probe(options_.health, probe_ctx, sidecar.service));
    // Looked at before the result, because a probe cut short by shutdown says nothing about the
    // sidecar.
    if (ctx.Done() || registry_.shutting_down()) return;
    if (healthy) {
      (void)host_.Emit(kSidecarReadyEvent, JsonString(sidecar.name));
      options_.log.Infof("[{}] ready on :{}", sidecar.name, sidecar.port);
      if (auto reveal = gate_.Arrive(std::nullopt)) ApplyReveal(*reveal);
      return;
    }
    if (Clock::now() >= deadline) {
      FailBoot(sidecar.name,
               fmt::format("no healthy response from :{} within {}", sidecar.port,
                           Seconds(timings.boot_deadline)),
               BootDiagnostic{LogLevel::kWarn,
                              fmt::format("[{}] never became healthy — routing boot to the error "
                                          "splash",
                                          sidecar.name)});
      return;
    }
    if (!ctx.Sleep(timings.boot_retry_pause)) return;
  }
}

void SidecarSupervisor::WatchChild(const Context& ctx, const std::shared_ptr<Child>& child) {
  // ReadAvailable reads until nothing is left; on a blocking pipe a silent stdout would keep
  // stderr from being read.
  SetNonBlocking(child->stdout_pipe);
  SetNonBlocking(child->stderr_pipe);
  const std::stop_callback wake(ctx.stop_token(), [&] { child->wake.Notify(); });
  LineSplitter output_lines;
  LineSplitter error_lines;
  // Standard output is thrown away but must still be read, or the child would block once the pipe
  // is full.
  const auto discard = [](std::string_view) {};
  const auto record = [&](std::string_view raw) {
    const std::string line = RepairUtf8(raw);
    options_.log.Warnf("[{}] {}", child->name, line);
    gate_.RecordStderr(child->name, TrimTrailingWhiteSpace(line));
  };
  bool exit_handled = false;
  while (!ctx.Done()) {
    ReadAvailable(child->stdout_pipe, output_lines, discard);
    ReadAvailable(child->stderr_pipe, error_lines, record);
    // Emptied before the exit status is read. The other way round, a notice sent in between would
    // be drained with its status unseen until the poll timed out.
    child->wake.Drain([](unsigned char) {});
    std::optional<ExitStatus> exit;
    {
      const std::lock_guard lock(child->mutex);
      exit = child->exit;
    }
    if (exit && !exit_handled) {
      // The lines it wrote before it ended are read above, before its end is told.
      exit_handled = true;
      options_.log.Errorf("[{}] process exited (code {}, signal {})", child->name,
                          OptionalNumber(exit->code), OptionalNumber(exit->signal));
      // Once the shell takes its sidecars down, their ends are its own doing.
      if (!registry_.shutting_down()) {
        // Before the monitor is armed this gives nothing, so an exit during boot is only logged
        // here and the boot probe decides the failure.
        if (auto changed = monitor_.NoteExit(child->service)) React(*changed);
      }
    }
    // Processes the child started may hold the pipes open after it ends, so the watch lasts until
    // both have ended too.
    if (exit_handled && !child->stdout_pipe && !child->stderr_pipe) return;
    pollfd watched[] = {{.fd = child->stdout_pipe.get(), .events = POLLIN},
                        {.fd = child->stderr_pipe.get(), .events = POLLIN},
                        {.fd = child->wake.fd(), .events = POLLIN}};
    (void)::poll(watched, std::size(watched), kLongestPollMillis);
  }
}

void SidecarSupervisor::ApplyReveal(const Reveal& reveal) {
  std::string_view show = kMainWindow;
  std::string_view hide = kBootErrorWindow;
  if (!reveal.ready()) {
    std::vector<std::string_view> names;
    names.reserve(reveal.failures.size());
    for (const SidecarFailure& failure : reveal.failures) names.push_back(failure.name);
    options_.log.Errorf("boot failed for {} sidecar(s): {}", reveal.failures.size(),
                        Join(names, ", "));
    std::swap(show, hide);
  }
  if (!host_.ShowWindow(show, hide)) {
    options_.log.Errorf(
        "no window labelled \"{}\": the application's configuration must declare it", show);
  }
  // React passes at least the failure it has just recorded, so only the gate's single Reveal can
  // get here, and supervision starts at most once. Arming first lets the first probe count.
  if (reveal.ready()) {
    monitor_.Arm();
    tasks_.Spawn("supervision", [this](const Context& ctx) { Supervise(ctx); });
  }
}

void SidecarSupervisor::React(const SupervisionState& state) {
  options_.log.Warnf("supervision state changed: {}", SupervisionStateDebug(state));
  if (auto sent = host_.Emit(kSupervisionChangedEvent, SupervisionChangedJson(state)); !sent) {
    options_.log.Errorf("failed to emit supervision change: {}", sent.error());
  }
  // Only the daemon's fall brings up the error window; for the gateway, or a degraded daemon, the
  // event is all that is sent.
  if (state == SupervisionState::Down(SidecarService::kDaemon)) {
    const std::string name = monitor_.NameOf(SidecarService::kDaemon);
    ApplyReveal(Reveal{gate_.NoteRuntimeFailure(name, "sidecar died while the app was running")});
  }
}

void SidecarSupervisor::Supervise(const Context& ctx) {
  const SidecarTimings& timings = options_.timings;
  const auto services = monitor_.services();
  options_.log.Infof("supervision armed for {} sidecar(s) — probing every {}", services.size(),
                     Seconds(timings.supervision_period));
  // A pass that overruns the period is followed at once, and the rhythm counts from there;
  // missed passes are not made up.
  for (Clock::time_point next = Clock::now();; next += timings.supervision_period) {
    if (const Clock::time_point now = Clock::now(); now < next) {
      if (!ctx.Sleep(next - now)) return;
    } else {
      // Example with a period of 5 s: a pass due at 10 that runs until 17 misses 15; the next
      // starts at 17 and the one after is due at 22. The very first pass starts at once too.
      next = now;
    }
    for (const auto& [service, name] : services) {
      if (registry_.shutting_down()) return;
      const ProbeOutcome outcome =
          Probe(options_.health, ctx.WithTimeout(timings.probe_timeout), service);
      // An outcome obtained during shutdown is dropped, or the sidecars being stopped would be
      // counted as failing.
      if (ctx.Done() || registry_.shutting_down()) return;
      if (auto changed = monitor_.NoteProbe(service, outcome)) {
        options_.log.Warnf("[{}] supervision transition after probe: {}", name,
                           ProbeOutcomeDebug(outcome));
        React(*changed);
      }
    }
  }
}

// Runs on the thread that called exit(), before the libraries' own clean-up. Stopping the tasks
// is safe from one of them too: it then waits for the others only.
void SidecarSupervisor::OnExit() {
  const std::lock_guard lock(exiting_mutex);
  if (exiting_supervisor == nullptr) return;
  exiting_supervisor->KillAll();
  exiting_supervisor->tasks_.Stop();
}

void SidecarSupervisor::TakeDownAtExit() {
  // atexit handlers cannot be removed, so one is registered for the process and finds the current
  // supervisor through the pointer. A later supervisor replaces an earlier one there.
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(OnExit); });
  const std::lock_guard lock(exiting_mutex);
  exiting_supervisor = this;
}

void SidecarSupervisor::InstallSignalHandlers() {
  if (signals_) return;
  auto pipe = WakePipe::New();
  if (!pipe) {
    for (const int signal : kHandledSignals) {
      options_.output(fmt::format("ostrel-shell: could not install handler for signal {}", signal));
    }
    return;
  }
  signals_ = std::make_unique<Signals>(Signals{.pipe = *std::move(pipe)});
  // Set before the first sigaction, so that a handler which runs right away already has its pipe.
  signal_pipe.store(signals_->pipe.write_fd());
  for (std::size_t i = 0; i < std::size(kHandledSignals); ++i) {
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    signals_->installed[i] = ::sigaction(kHandledSignals[i], &action, &signals_->previous[i]) == 0;
    if (!signals_->installed[i]) {
      options_.output(
          fmt::format("ostrel-shell: could not install handler for signal {}", kHandledSignals[i]));
    }
  }
  tasks_.Spawn("signals", [this](const Context& ctx) { WatchSignals(ctx); });
}

void SidecarSupervisor::WatchSignals(const Context& ctx) {
  const WakePipe& pipe = signals_->pipe;
  // 0 is no signal's number, so this byte only wakes the poll and is skipped below.
  const std::stop_callback wake(ctx.stop_token(), [&] { pipe.Notify(0); });
  std::vector<int> acted_on;
  while (!ctx.Done()) {
    pipe.Drain([&](unsigned char byte) {
      const int signal = byte;
      // Only the first delivery of each signal counts.
      if (signal == 0 || std::ranges::find(acted_on, signal) != acted_on.end()) return;
      acted_on.push_back(signal);
      // Runs as its own task, so that the watch goes on reading while the take-down waits for
      // sidecars to stop.
      tasks_.Spawn(fmt::format("signal {}", signal),
                   [this, signal](const Context& ctx) { TakeDownAfterSignal(ctx, signal); });
    });
    pollfd watched{.fd = pipe.fd(), .events = POLLIN};
    (void)::poll(&watched, 1, kLongestPollMillis);
  }
}

void SidecarSupervisor::TakeDownAfterSignal(const Context& ctx, int signal) {
  options_.output(fmt::format("ostrel-shell: signal {} — taking the sidecars down first", signal));
  KillAll();
  host_.Exit(0);
  // Ends early, and quietly, when the shell winds supervision up after its event loop.
  if (!ctx.Sleep(options_.timings.exit_by_hand)) return;
  options_.output("ostrel-shell: event loop did not exit — leaving by hand");
  // _Exit runs no atexit handlers, so OnExit is skipped; KillAll has already run above. The status
  // follows the shell convention, for example 143 for SIGTERM, which is 15.
  std::_Exit(128 + signal);
}

}  // namespace ostrel::sidecars
