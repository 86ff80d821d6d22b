// When an update check may run: the software-update framework's scheduled checks wait while the
// screen is shared; checks the user asked for and information-only probes always run.
//
// Pure functions, no state: safe from any thread.
#pragma once

#include <cstdint>

namespace vantorel::UpdateCheckPolicy {

enum class Kind {
  scheduled,      // started by the framework's own schedule
  userInitiated,  // the user asked for it
  probe,          // only gathers update information
};

// The framework's raw check kind: 1 is scheduled, 2 is probe, every other value user-initiated.
[[nodiscard]] Kind kind(std::int64_t checkRawValue);

// False only for a scheduled check while sharing.
[[nodiscard]] bool allows(Kind kind, bool sharing);

}  // namespace vantorel::UpdateCheckPolicy
