// Plain geometry values shared by the capture code: a size and a rectangle, both in doubles.
//
// Rectangles follow the desktop convention: origin at the top-left, y growing downward, and a
// rectangle contains the points on its minimum edges but not those on its maximum edges. Plain
// values; safe to copy between threads.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>

namespace vantorel {

struct Size {
  double width = 0;
  double height = 0;

  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return std::fmin(x, x + width); }
  double minY() const { return std::fmin(y, y + height); }
  double maxX() const { return std::fmax(x, x + width); }
  double maxY() const { return std::fmax(y, y + height); }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }

  // The same rectangle with a non-negative width and height (the origin moved as needed).
  Rect standardized() const { return Rect{minX(), minY(), std::fabs(width), std::fabs(height)}; }

  // True when (px, py) lies inside: on a minimum edge counts, on a maximum edge does not. A
  // rectangle or point with a coordinate that is not a number contains nothing.
  bool contains(double px, double py) const {
    return px >= minX() && px < maxX() && py >= minY() && py < maxY();
  }

  friend bool operator==(const Rect&, const Rect&) = default;
};

// Mixes the hash of `value` into `seed` (the usual boost-style combination).
template <typename T>
void hashCombine(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace vantorel

template <>
struct std::hash<vantorel::Size> {
  std::size_t operator()(const vantorel::Size& s) const {
    std::size_t seed = 0;
    vantorel::hashCombine(seed, s.width);
    vantorel::hashCombine(seed, s.height);
    return seed;
  }
};

template <>
struct std::hash<vantorel::Rect> {
  std::size_t operator()(const vantorel::Rect& r) const {
    std::size_t seed = 0;
    vantorel::hashCombine(seed, r.x);
    vantorel::hashCombine(seed, r.y);
    vantorel::hashCombine(seed, r.width);
    vantorel::hashCombine(seed, r.height);
    return seed;
  }
};
