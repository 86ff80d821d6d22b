/*
 * Follows the pointer's position and image and blends it into frames in memory. select() comes
 * first; handleEvent() then just sets a flag, and update() does the server work, fetching the
 * image again when that flag is set and listing the areas to repaint. draw() sends no requests and
 * uses the state the last update() left.
 */
#include "platform/linux/x11/X11Cursor.h"

#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cmath>

namespace vantorel {

void X11Cursor::select(X11Connection& connection) {
  if (!connection.extensions().fixes || selected_) return;
  XFixesSelectCursorInput(connection.display(), connection.root(), XFixesDisplayCursorNotifyMask);
  selected_ = true;
  // Makes the next update() fetch the image even if no shape event ever arrives.
  shapeChanged_ = true;
}

void X11Cursor::unselect(X11Connection& connection) {
  if (!selected_) return;
  selected_ = false;
  if (connection.isAlive()) XFixesSelectCursorInput(connection.display(), connection.root(), 0);
}

void X11Cursor::handleEvent(const X11Connection& connection, const XEvent& event) {
  if (selected_ && event.type == connection.extensions().fixesEventBase + XFixesCursorNotify) {
    shapeChanged_ = true;
  }
}

// XRectangle has 16-bit fields, so the corner is clamped: 40000 becomes 32767 instead of wrapping
// round to -25536.
XRectangle X11Cursor::drawnRect() const {
  return XRectangle{static_cast<short>(std::clamp(x_ - xHot_, -32768, 32767)),
                    static_cast<short>(std::clamp(y_ - yHot_, -32768, 32767)),
                    static_cast<unsigned short>(width_), static_cast<unsigned short>(height_)};
}

bool X11Cursor::update(X11Connection& connection, Window window, std::vector<XRectangle>& dirty) {
  if (!selected_ || !connection.isAlive()) return false;
  const bool wasVisible = visible_;
  // Taken before position, size or hot spot change, since this is the area where the old cursor
  // must be erased.
  const XRectangle before = drawnRect();

  Window rootReturn = 0, child = 0;
  int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
  unsigned int mask = 0;
  connection.beginTrap();
  const Bool sameScreen = XQueryPointer(connection.display(), window, &rootReturn, &child, &rootX,
                                        &rootY, &windowX, &windowY, &mask);
  const bool failed = connection.endTrap(false).has_value();
  bool changed = false;
  if (shapeChanged_) {
    shapeChanged_ = false;
    XFixesCursorImage* image = XFixesGetCursorImage(connection.display());
    pixels_.clear();
    width_ = height_ = 0;
    if (image != nullptr) {
      width_ = image->width;
      height_ = image->height;
      xHot_ = image->xhot;
      yHot_ = image->yhot;
      const std::size_t count = static_cast<std::size_t>(width_) * height_;
      pixels_.resize(count);
      // XFixes hands 32-bit pixels back as longs.
      for (std::size_t i = 0; i < count; ++i) {
        pixels_[i] = static_cast<std::uint32_t>(image->pixels[i]);
      }
      XFree(image);
    }
    changed = true;
  }
  // XQueryPointer() returns False when the pointer is on another screen.
  visible_ = !failed && sameScreen && width_ > 0 && height_ > 0;
  if (visible_) {
    changed = changed || windowX != x_ || windowY != y_;
    x_ = windowX;
    y_ = windowY;
  }
  changed = changed || visible_ != wasVisible;
  if (!changed) return false;
  // The two rectangles are not merged: a 24-pixel cursor moving from x = 100 to 110 reports both,
  // overlap included.
  if (wasVisible && before.width > 0) dirty.push_back(before);
  if (visible_) dirty.push_back(drawnRect());
  return true;
}

void X11Cursor::draw(std::uint8_t* data, std::size_t bytesPerRow, int width, int height,
                     int originX, int originY, double scale) const {
  if (!visible_ || pixels_.empty()) return;
  // The hot spot is subtracted after scaling because the cursor keeps its size. With x_ = 300,
  // originX = 100, scale 0.5 and a hot spot of 4, the left edge is 100 - 4 = 96.
  const int left = static_cast<int>(std::lround((x_ - originX) * scale)) - xHot_;
  const int top = static_cast<int>(std::lround((y_ - originY) * scale)) - yHot_;
  for (int row = 0; row < height_; ++row) {
    const int y = top + row;
    if (y < 0 || y >= height) continue;
    std::uint8_t* line = data + static_cast<std::size_t>(y) * bytesPerRow;
    for (int column = 0; column < width_; ++column) {
      const int x = left + column;
      if (x < 0 || x >= width) continue;
      const std::uint32_t p = pixels_[static_cast<std::size_t>(row) * width_ + column];
      const std::uint32_t alpha = p >> 24;
      if (alpha == 0) continue;
      std::uint8_t* d = line + static_cast<std::size_t>(x) * 4;
      // With alpha 128, a source channel of 64 and a destination of 200, keep is 127 and the
      // result is 64 + 200 * 127 / 255 = 64 + 99 = 163. The cap at 255 stops a channel larger than
      // its alpha from wrapping. The fourth byte is left as it was.
      const std::uint32_t keep = 255 - alpha;
      // Premultiplied: result = source + destination * (1 - alpha).
      d[0] =
          static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (p & 0xFF) + d[0] * keep / 255));
      d[1] = static_cast<std::uint8_t>(
          std::min<std::uint32_t>(255, ((p >> 8) & 0xFF) + d[1] * keep / 255));
      d[2] = static_cast<std::uint8_t>(
          std::min<std::uint32_t>(255, ((p >> 16) & 0xFF) + d[2] * keep / 255));
    }
  }
}

}  // namespace vantorel
