#pragma once

// Downloads for the updater. Only https is spoken, and plain http to the loopback host alone,
// where no one else is on the wire; redirects follow the same rule.

#include <cstddef>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace ostrel::desktop {

// The body of a 200 answer to a GET of `url`, at most `max_size` bytes. Ends with `ctx`.
using Fetch =
    std::function<Result<Bytes>(const Context& ctx, const std::string& url, std::size_t max_size)>;

Result<Bytes> FetchOverHttp(const Context& ctx, const std::string& url, std::size_t max_size);

// Whether the updater may fetch `url` at all.
bool IsAllowedUpdateUrl(std::string_view url);

}  // namespace ostrel::desktop
