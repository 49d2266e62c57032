#pragma once

// The context that a component's background work runs under, read each time a piece of work
// starts rather than when the component is built: the owner of a client may set the client's
// background context after building it, and work started afterwards ends with the new one.

#include <functional>
#include <utility>

#include "base/context.h"

namespace ostrel::tamsel {

class BackgroundContext {
 public:
  // A context that never ends.
  BackgroundContext() = default;
  // Always `fixed`. Implicit, so that a context may be given where this is asked for.
  BackgroundContext(Context fixed)  // NOLINT(google-explicit-constructor)
      : current_([fixed = std::move(fixed)] { return fixed; }) {}
  // Whatever `current` gives at the moment of each use.
  explicit BackgroundContext(std::function<Context()> current) : current_(std::move(current)) {}

  Context Current() const { return current_ ? current_() : Context(); }

  // Runs `work` under a context that ends with `task` (the one its pool gave it) and with the
  // background context as it is now.
  template <typename Work>
  void Run(const Context& task, Work&& work) const {
    const Context background = Current();
    const CancelScope scope(task, background.stop_token());
    std::forward<Work>(work)(scope.context());
  }

 private:
  std::function<Context()> current_;
};

}  // namespace ostrel::tamsel
