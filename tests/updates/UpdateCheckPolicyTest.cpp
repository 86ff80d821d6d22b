/*
 * Pins two tables for update checks: how a raw integer becomes a kind of check, and whether that
 * kind may run while sharing is on.
 */
#include <gtest/gtest.h>

#include "core/updates/UpdateCheckPolicy.h"

namespace vantorel {
namespace {

using UpdateCheckPolicy::Kind;

// Values outside 0 to 2 fall back to userInitiated, as 3 and -1 show, and the next test lets that
// kind run even while sharing.
TEST(UpdateCheckPolicyTest, KindFromTheRawValue) {
  struct Case {
    std::int64_t raw;
    Kind kind;
  };
  constexpr Case kCases[] = {
      {0, Kind::userInitiated}, {1, Kind::scheduled},      {2, Kind::probe},
      {3, Kind::userInitiated}, {-1, Kind::userInitiated},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(UpdateCheckPolicy::kind(c.raw), c.kind);
  }
}

// Pairs each kind with both sharing states.
TEST(UpdateCheckPolicyTest, OnlyAScheduledCheckWhileSharingIsRefused) {
  struct Case {
    Kind kind;
    bool sharing;
    bool allowed;
  };
  constexpr Case kCases[] = {
      {Kind::scheduled, true, false},    {Kind::scheduled, false, true},
      {Kind::userInitiated, true, true}, {Kind::userInitiated, false, true},
      {Kind::probe, true, true},         {Kind::probe, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.kind) << " sharing " << c.sharing);
    EXPECT_EQ(UpdateCheckPolicy::allows(c.kind, c.sharing), c.allowed);
  }
}

}  // namespace
}  // namespace vantorel
