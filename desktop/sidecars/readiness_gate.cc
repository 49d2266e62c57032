/*
 * Counts sidecar arrivals at boot, gathers their failures, keeps the tail of each one's standard
 * error and writes failures as JSON. RecordStderr fills a tail per name, BuildFailure copies that
 * tail into a failure, and Arrive or NoteRuntimeFailure appends the failure to one shared list.
 * One mutex guards the tails, the list and the arrival count, so lines may come from one thread
 * while another reports a failure.
 */
#include "desktop/sidecars/readiness_gate.h"

#include <fmt/core.h>

#include <algorithm>

#include "base/text.h"
#include "desktop/sidecars/json_text.h"

namespace ostrel::sidecars {

std::string SidecarFailureJson(const SidecarFailure& failure) {
  std::vector<std::string> lines;
  lines.reserve(failure.stderr_lines.size());
  for (const std::string& line : failure.stderr_lines) lines.push_back(JsonString(line));
  return fmt::format(R"({{"name":{},"reason":{},"stderr":[{}]}})", JsonString(failure.name),
                     JsonString(failure.reason), Join(lines, ","));
}

std::string SidecarFailuresJson(const std::vector<SidecarFailure>& failures) {
  std::vector<std::string> objects;
  objects.reserve(failures.size());
  for (const SidecarFailure& failure : failures) objects.push_back(SidecarFailureJson(failure));
  return "[" + Join(objects, ",") + "]";
}

void ReadinessGate::RecordStderr(std::string_view name, std::string_view line) {
  const std::lock_guard lock(mutex_);
  auto tail = std::ranges::find(tails_, name, [](const auto& entry) { return entry.first; });
  // The first line under a name creates its tail, so names need no registration.
  if (tail == tails_.end()) tail = tails_.insert(tails_.end(), {std::string(name), {}});
  if (tail->second.size() >= kTailLines) tail->second.pop_front();
  tail->second.emplace_back(line);
}

SidecarFailure ReadinessGate::BuildFailure(std::string_view name, std::string_view reason) const {
  SidecarFailure failure{.name = std::string(name), .reason = std::string(reason)};
  const std::lock_guard lock(mutex_);
  const auto tail = std::ranges::find(tails_, name, [](const auto& entry) { return entry.first; });
  if (tail != tails_.end()) failure.stderr_lines.assign(tail->second.begin(), tail->second.end());
  return failure;
}

std::optional<Reveal> ReadinessGate::Arrive(std::optional<SidecarFailure> failure) {
  const std::lock_guard lock(mutex_);
  ++arrived_;
  if (failure) failures_.push_back(*std::move(failure));
  if (arrived_ != expected_) return std::nullopt;  // before the last, and after it
  return Reveal{.failures = failures_};
}

std::vector<SidecarFailure> ReadinessGate::NoteRuntimeFailure(std::string_view name,
                                                              std::string_view reason) {
  // Built before the lock is taken, because BuildFailure locks the same mutex_, and a std::mutex
  // must not be locked twice by one thread.
  SidecarFailure failure = BuildFailure(name, reason);
  const std::lock_guard lock(mutex_);
  failures_.push_back(std::move(failure));
  return failures_;
}

std::vector<SidecarFailure> ReadinessGate::failures() const {
  const std::lock_guard lock(mutex_);
  return failures_;
}

}  // namespace ostrel::sidecars
