// Plain geometry values of the capture layer: sizes and rectangles in points or pixels.
//
// Values with no invariants; copies are independent. Which unit a value is in (points of the
// desktop's coordinate space, or pixels of a buffer) is said where the value is declared.
#pragma once

#include <cmath>

namespace vantorel {

struct Size {
  double width = 0;
  double height = 0;

  friend bool operator==(const Size&, const Size&) = default;
};

// An axis-aligned rectangle; y grows downwards (X11 and buffer order). Width and height may be
// negative in a value someone else reported; the helpers say how they treat that.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const Rect&, const Rect&) = default;

  Size size() const { return {width, height}; }
  double minX() const { return width < 0 ? x + width : x; }
  double minY() const { return height < 0 ? y + height : y; }
  double maxX() const { return width < 0 ? x : x + width; }
  double maxY() const { return height < 0 ? y : y + height; }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  // |width| x |height|.
  double area() const { return std::fabs(width) * std::fabs(height); }
  bool isEmpty() const { return width == 0 || height == 0; }

  // True when the point lies inside: a point on the minimum-x or minimum-y edge is inside, one on
  // the maximum-x or maximum-y edge is not. An empty rectangle contains nothing.
  bool contains(double px, double py) const {
    return px >= minX() && px < maxX() && py >= minY() && py < maxY();
  }

  // The overlap of two rectangles with non-negative sizes; an empty rectangle (all zero) when
  // they do not overlap.
  Rect intersection(const Rect& other) const {
    const double left = std::fmax(x, other.x);
    const double top = std::fmax(y, other.y);
    const double right = std::fmin(x + width, other.x + other.width);
    const double bottom = std::fmin(y + height, other.y + other.height);
    if (right <= left || bottom <= top) return {};
    return {left, top, right - left, bottom - top};
  }
};

}  // namespace vantorel
