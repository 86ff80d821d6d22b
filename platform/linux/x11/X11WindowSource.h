// One window whose own contents a capture stream reads, wherever other windows cover it.
//
// With Composite the window is redirected off-screen (automatically, so it still shows on the
// screen) and its pixmap is named and read; without Composite the window itself is read, and
// windows in front of it show. With Damage, a Damage object collects what the window drew.
// Call every member on the connection's queue.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11ShmPool.h"

namespace vantorel {

class X11WindowSource {
 public:
  explicit X11WindowSource(Window window) : window_(window) {}
  X11WindowSource(const X11WindowSource&) = delete;
  X11WindowSource& operator=(const X11WindowSource&) = delete;

  Window window() const { return window_; }
  Damage damage() const { return damage_; }
  // Size in native pixels (inside the border) and position of that area on the root window,
  // as of the last attach() or refresh().
  int width() const { return width_; }
  int height() const { return height_; }
  int rootX() const { return rootX_; }
  int rootY() const { return rootY_; }
  bool isViewable() const { return viewable_; }

  // Redirects the window, names its pixmap and makes its Damage object; `selectStructure` also
  // asks for its configure, map, unmap and destroy events. False when the window is gone.
  bool attach(X11Connection& connection, bool selectStructure);
  // Re-reads the geometry and names the pixmap again (after a resize or a map). False when the
  // window is gone.
  bool refresh(X11Connection& connection);
  // Undoes attach(). Safe on a dead connection and when attach() failed.
  void detach(X11Connection& connection);

  // Reads the window's whole contents into `destination` (width() x height() BGRX pixels).
  // Returns false when the read failed; `gone` is then set when the window no longer exists.
  bool read(X11Connection& connection, std::uint8_t* destination, std::size_t bytesPerRow,
            bool& gone);

 private:
  bool readGeometry(X11Connection& connection);
  void releasePixmap(X11Connection& connection);

  const Window window_;
  bool redirected_ = false;
  bool selected_ = false;
  Pixmap pixmap_ = None;
  Damage damage_ = None;
  int width_ = 0;
  int height_ = 0;
  int border_ = 0;
  int rootX_ = 0;
  int rootY_ = 0;
  bool viewable_ = false;
  // One shared-memory image of the window's size, reused between reads.
  std::shared_ptr<X11ShmPool> scratch_;
};

// Copies `height` rows of `width` BGRX pixels.
void copyPixels(const std::uint8_t* source, std::size_t sourceBytesPerRow,
                std::uint8_t* destination, std::size_t destinationBytesPerRow, int width,
                int height);

// Reads the area (x, y, width, height) of `drawable` into `destination`, through `scratch` (a
// one-slot shared-memory pool of exactly that size, made or remade as needed) when MIT-SHM is
// there, else with XGetImage. Returns the X error when the read failed.
std::optional<X11Connection::ErrorInfo> readArea(X11Connection& connection, Drawable drawable,
                                                 int x, int y, int width, int height,
                                                 std::shared_ptr<X11ShmPool>& scratch,
                                                 std::uint8_t* destination,
                                                 std::size_t bytesPerRow);

}  // namespace vantorel
