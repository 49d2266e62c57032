#pragma once

// The gateway's settings, read once at start from the environment and ".env" files.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::gateway {

struct Config {
  // TCP port of the HTTP listener.
  std::string port;
  // Read and checked, and used by nothing else.
  std::string channel_event_group_id;
  // "DEVELOPMENT", "STAGING" or "PRODUCTION".
  std::string environment;
  // Directory of the shared database; empty for the default one.
  std::string data_dir;
  // Whether the channel context mounts its test-only route. Never under PRODUCTION.
  bool test_ingress = false;
  // The expected "apikey" header; empty means no key is asked for.
  std::string global_api_key;
  // Minimum level of the WhatsApp client store's logger: "DEBUG", "INFO", "WARN" or "ERROR".
  std::string tamsel_log_level;
  // Origins that CORS admits, compared exactly.
  std::vector<std::string> allowed_origins;
};

// Reads "../../../.env" and then "../../.env" below `working_dir`, each setting only variables not
// yet set, then "./.env", whose values replace any, the real environment's included. What they set
// goes into the process environment, for later readers. Then the settings, each from its variable
// (a gateway-specific name first where there are two; empty counts as unset) or its default.
// Fails with an application error "MISSING_ENVIRONMENT_VARIABLE" when a setting breaks its rule.
Result<Config> Load(const std::string& working_dir = ".");

// Splits at ",", trims blanks around each origin, drops empty ones; order and repeats stay.
std::vector<std::string> ParseOrigins(std::string_view raw);

// Reads a file of NAME=value lines (blank lines and "#" comments skipped; "export " allowed;
// single quotes keep the text as it stands, double quotes know \n, \t, \" and \\; an unquoted
// value ends at " #"). A missing or unreadable file sets nothing. `override` replaces variables
// that are already set.
void LoadDotEnv(const std::string& path, bool override);

}  // namespace ostrel::gateway
