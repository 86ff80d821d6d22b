// An error handed between the software-update framework and its delegate: a domain, a code and a
// description, as the framework reports it ("com.kelvaro.vantorel.updater", 1, "Update check
// deferred while sharing"). A plain value.
#pragma once

#include <string>

namespace vantorel {

struct UpdaterError {
  std::string domain;
  int code = 0;
  std::string description;

  bool operator==(const UpdaterError&) const = default;
};

}  // namespace vantorel
