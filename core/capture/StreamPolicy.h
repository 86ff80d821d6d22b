// The motion frame rate that fits a bandwidth budget: every viewer gets its own copy of every
// frame, and on a wireless link each frame crosses the air twice (up to the access point and down
// to the viewer), on a wired link once. Stateless; safe from any thread.
#pragma once

#include <cstdint>

namespace vantorel::StreamPolicy {

inline constexpr std::int64_t defaultFloor = 4;
inline constexpr std::int64_t defaultCeiling = 20;

// floor(budgetMbps * 10^6 / (hops * viewers * motionFrameBytes * 8)), raised to `floor` and then
// capped at `ceiling` (the ceiling wins when floor > ceiling). Returns `ceiling` unchanged when
// there are no viewers, no motion frame size yet, or the budget is not positive (NaN included).
std::int64_t motionFPS(std::int64_t viewers, std::int64_t motionFrameBytes, bool wired,
                       double budgetMbps, std::int64_t floor = defaultFloor,
                       std::int64_t ceiling = defaultCeiling);

}  // namespace vantorel::StreamPolicy
