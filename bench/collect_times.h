#pragma once

// A console reporter that also keeps each benchmark's time, so that a benchmark's main can print
// one figure beside another measured in the same run and fail when it falls short.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace ostrel::bench {

class CollectTimes : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      const double time = run.GetAdjustedRealTime();
      // With repetitions, the fastest: the one least disturbed by whatever else the machine runs.
      if (!times_.contains(name) || time < times_[name]) times_[name] = time;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The time of "Function/arguments", in the benchmark's unit; 0 when it did not run.
  double Time(const std::string& name) const {
    const auto found = times_.find(name);
    return found == times_.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace ostrel::bench
