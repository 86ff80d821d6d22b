// Results of operations that can fail: a value or the component's own error type.
#pragma once

#include <expected>

namespace vantorel {

// Result<T, E> is std::expected; callers must look at it.
template <typename T, typename E>
using Result = std::expected<T, E>;

template <typename E>
[[nodiscard]] constexpr std::unexpected<E> failure(E error) {
  return std::unexpected<E>(std::move(error));
}

}  // namespace vantorel
