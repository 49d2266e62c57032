#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::gateway {

// The start and stop actions of the gateway's components, appended while it is assembled. Start
// runs them in the order appended; when one fails, what has started is stopped again, in reverse.
// Stop runs the stop actions of what has started, in reverse, goes on after a failure, and begins
// none once its context has ended. Used by one thread.
class Lifecycle {
 public:
  using Action = std::function<Result<void>(const Context& ctx)>;

  struct Hook {
    std::string name;
    Action start;  // may be empty
    Action stop;   // may be empty
  };

  void Append(Hook hook) { hooks_.push_back(std::move(hook)); }
  std::size_t size() const { return hooks_.size(); }

  // The first start failure, after the rollback.
  Result<void> Start(const Context& ctx);
  // The first stop failure, or the context's error when it ended before all had run.
  Result<void> Stop(const Context& ctx);

 private:
  std::vector<Hook> hooks_;
  std::size_t started_ = 0;
};

}  // namespace ostrel::gateway
