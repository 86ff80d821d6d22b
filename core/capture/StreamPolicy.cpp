/*
 * Divides the bandwidth budget by the bits that one frame costs across all viewers and hops, then
 * holds the result between the two limits.
 */
#include "core/capture/StreamPolicy.h"

#include <algorithm>
#include <cmath>

namespace vantorel::StreamPolicy {

std::int64_t motionFPS(std::int64_t viewers, std::int64_t motionFrameBytes, bool wired,
                       double budgetMbps, std::int64_t floor, std::int64_t ceiling) {
  if (viewers < 1 || motionFrameBytes < 1 || !(budgetMbps > 0)) return ceiling;
  const double hops = wired ? 1 : 2;
  const double bitsPerFrame =
      hops * (static_cast<double>(viewers) * static_cast<double>(motionFrameBytes) * 8);
  // Ten wireless viewers of 100,000-byte frames need 2 * 10 * 100,000 * 8 = 16 million bits a
  // frame, so 100 Mbps gives 6.25, rounded down to 6.
  const double raw = std::floor(budgetMbps * 1'000'000 / bitsPerFrame);
  // Clamped in double precision first, so even an enormous budget cannot overflow the integer.
  const double clamped =
      std::min(static_cast<double>(ceiling), std::max(raw, static_cast<double>(floor)));
  if (clamped >= static_cast<double>(ceiling)) return ceiling;
  if (clamped <= static_cast<double>(floor)) return std::min(floor, ceiling);
  return static_cast<std::int64_t>(clamped);
}

}  // namespace vantorel::StreamPolicy
