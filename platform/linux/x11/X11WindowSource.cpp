/*
 * Reads a window's pixels into memory the caller provides, from the window's off-screen pixmap
 * when there is one and otherwise from the window itself. attach() sets up events, redirection and
 * damage tracking, then refresh() records the geometry and names the pixmap that read() uses.
 * Size, border and pixmap belong together, so a resized window needs another refresh() before its
 * new size is read. detach() undoes what attach() began, including after a partial failure.
 */
#include "platform/linux/x11/X11WindowSource.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <cstring>

namespace vantorel {

void copyPixels(const std::uint8_t* source, std::size_t sourceBytesPerRow,
                std::uint8_t* destination, std::size_t destinationBytesPerRow, int width,
                int height) {
  // Only the visible pixels are copied, row by row, because either side may pad its rows. A width
  // of 10 copies 40 bytes even where the stride is 64, and the destination's padding is left
  // untouched.
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  for (int row = 0; row < height; ++row) {
    std::memcpy(destination + static_cast<std::size_t>(row) * destinationBytesPerRow,
                source + static_cast<std::size_t>(row) * sourceBytesPerRow, rowBytes);
  }
}

// Prefers shared memory and falls back to XGetImage only when no slot is available; a grab that
// fails through shared memory is returned as an error, not retried. An empty result means the
// destination was filled. Failures without an X error of their own get a made-up one, so callers
// have a single thing to check.
std::optional<X11Connection::ErrorInfo> readArea(X11Connection& connection, Drawable drawable,
                                                 int x, int y, int width, int height,
                                                 std::shared_ptr<X11ShmPool>& scratch,
                                                 std::uint8_t* destination,
                                                 std::size_t bytesPerRow) {
  if (!connection.isAlive()) return X11Connection::ErrorInfo{BadImplementation, 0, 0, 0};
  if (width < 1 || height < 1) return X11Connection::ErrorInfo{BadValue, 0, 0, 0};
  if (connection.extensions().shm) {
    // The shared image has a fixed size, so a changed area needs a new pool. The old one is shut
    // down first to detach its segment from the server.
    if (!scratch || scratch->width() != width || scratch->height() != height) {
      if (scratch) scratch->shutdown(connection);
      scratch = X11ShmPool::make(width, height, 1, true);
    }
    X11ShmPool::Slot* slot = scratch->acquire(connection);
    if (slot != nullptr) {
      connection.beginTrap();
      const Bool ok = XShmGetImage(connection.display(), drawable, slot->image, x, y, AllPlanes);
      auto error = connection.endTrap(false);
      if (ok && !error) {
        copyPixels(slot->data, slot->bytesPerRow, destination, bytesPerRow, width, height);
      }
      // Given back on failure too: the pool has a capacity of one, so a slot kept here would make
      // the next acquire() return null.
      scratch->giveBack(slot);
      if (!ok && !error) error = X11Connection::ErrorInfo{BadMatch, 0, 0, drawable};
      return error;
    }
    // No segment could be made: fall through to the plain read.
  }
  connection.beginTrap();
  XImage* image = XGetImage(connection.display(), drawable, x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  auto error = connection.endTrap(false);
  if (image != nullptr && !error && image->bits_per_pixel == 32) {
    copyPixels(reinterpret_cast<const std::uint8_t*>(image->data),
               static_cast<std::size_t>(image->bytes_per_line), destination, bytesPerRow, width,
               height);
  } else if (!error) {
    error = X11Connection::ErrorInfo{BadMatch, 0, 0, drawable};
  }
  if (image != nullptr) XDestroyImage(image);
  return error;
}

// The members are written only after both requests succeeded, so a window that vanishes midway
// leaves the previous geometry intact. The root position is that of the window's inner corner,
// inside the border.
bool X11WindowSource::readGeometry(X11Connection& connection) {
  XWindowAttributes attributes;
  connection.beginTrap();
  const Status found = XGetWindowAttributes(connection.display(), window_, &attributes);
  int x = 0, y = 0;
  Window child = 0;
  if (found)
    XTranslateCoordinates(connection.display(), window_, connection.root(), 0, 0, &x, &y, &child);
  if (connection.endTrap(false) || !found) return false;
  width_ = attributes.width;
  height_ = attributes.height;
  border_ = attributes.border_width;
  rootX_ = x;
  rootY_ = y;
  viewable_ = attributes.map_state == IsViewable;
  return true;
}

void X11WindowSource::releasePixmap(X11Connection& connection) {
  if (pixmap_ != None && connection.isAlive()) XFreePixmap(connection.display(), pixmap_);
  pixmap_ = None;
}

bool X11WindowSource::attach(X11Connection& connection, bool selectStructure) {
  if (!readGeometry(connection)) return false;
  Display* display = connection.display();
  connection.beginTrap();
  if (selectStructure) {
    XSelectInput(display, window_, StructureNotifyMask);
    // The flags are set before the trap's verdict is known, so that a failure below lets detach()
    // undo whichever requests did take effect.
    selected_ = true;
  }
  if (connection.extensions().composite) {
    XCompositeRedirectWindow(display, window_, CompositeRedirectAutomatic);
    redirected_ = true;
  }
  if (connection.extensions().damage)
    damage_ = XDamageCreate(display, window_, XDamageReportNonEmpty);
  if (connection.endTrap(true)) {
    // Gone between the geometry and the redirect (or not redirectable): nothing is kept.
    detach(connection);
    return false;
  }
  return refresh(connection);
}

// The server gives a redirected window a new pixmap when it is resized or mapped again, and a name
// obtained earlier keeps showing the old one. The name is therefore dropped and asked for again
// each time.
bool X11WindowSource::refresh(X11Connection& connection) {
  if (!readGeometry(connection)) return false;
  releasePixmap(connection);
  // Only a viewable window has a pixmap to name; asking for one on an unmapped window is an X
  // error.
  if (redirected_ && viewable_) {
    connection.beginTrap();
    const Pixmap pixmap = XCompositeNameWindowPixmap(connection.display(), window_);
    // Without a pixmap read() uses the window directly, so this is a failure only if the window
    // itself can no longer be queried.
    if (connection.endTrap(true)) return readGeometry(connection);
    pixmap_ = pixmap;
  }
  return true;
}

void X11WindowSource::detach(X11Connection& connection) {
  if (scratch_) scratch_->shutdown(connection);
  scratch_.reset();
  // On a dead connection there is nobody to send requests to, so the identifiers are simply
  // forgotten.
  if (!connection.isAlive()) {
    pixmap_ = None;
    damage_ = None;
    redirected_ = selected_ = false;
    return;
  }
  Display* display = connection.display();
  connection.beginTrap();
  releasePixmap(connection);
  if (damage_ != None) XDamageDestroy(display, damage_);
  damage_ = None;
  if (redirected_) XCompositeUnredirectWindow(display, window_, CompositeRedirectAutomatic);
  redirected_ = false;
  if (selected_) XSelectInput(display, window_, NoEventMask);
  selected_ = false;
  // The window may be gone already; then there is nothing to undo.
  (void)connection.endTrap(true);
}

bool X11WindowSource::read(X11Connection& connection, std::uint8_t* destination,
                           std::size_t bytesPerRow, bool& gone) {
  gone = false;
  const Drawable drawable = pixmap_ != None ? pixmap_ : window_;
  // A named pixmap includes the border; the window itself starts inside it.
  const int offset = pixmap_ != None ? border_ : 0;
  const auto error = readArea(connection, drawable, offset, offset, width_, height_, scratch_,
                              destination, bytesPerRow);
  if (!error) return true;
  // A failed read does not prove the window is gone, as it may only have been unmapped or resized.
  // Asking for its attributes tells the two apart.
  XWindowAttributes attributes;
  connection.beginTrap();
  const Status found = XGetWindowAttributes(connection.display(), window_, &attributes);
  gone = connection.endTrap(false).has_value() || !found;
  return false;
}

}  // namespace vantorel
