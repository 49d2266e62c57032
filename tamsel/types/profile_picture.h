#pragma once

#include <string>

#include "base/bytes.h"

namespace ostrel::tamsel {

// Where a profile picture (of a user, group, community or newsletter) is downloaded from.
struct ProfilePictureInfo {
  std::string url;
  std::string id;
  std::string type;  // the kind of picture, as the service names it
  std::string direct_path;
  Bytes hash;
};

}  // namespace ostrel::tamsel
