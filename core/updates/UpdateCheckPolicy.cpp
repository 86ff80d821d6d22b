/*
 * Maps a raw check number to a kind, then decides from that kind and the sharing state whether to
 * proceed.
 */
#include "core/updates/UpdateCheckPolicy.h"

namespace vantorel::UpdateCheckPolicy {

Kind kind(std::int64_t checkRawValue) {
  switch (checkRawValue) {
    case 1:
      return Kind::scheduled;
    case 2:
      return Kind::probe;
    default:
      return Kind::userInitiated;
  }
}

bool allows(Kind kind, bool sharing) { return !(kind == Kind::scheduled && sharing); }

}  // namespace vantorel::UpdateCheckPolicy
