// The pointer as the capture draws it into frames: its image from XFixes and its position.
//
// Owned by one capture stream; every member talks to the server or reads state the stream
// keeps, so call it on the connection's queue only. Without XFixes there is no cursor: update()
// reports nothing and draw() draws nothing.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "platform/linux/x11/X11Connection.h"

namespace vantorel {

class X11Cursor {
 public:
  // Asks the server to report cursor shape changes. Call once before update().
  void select(X11Connection& connection);
  // Stops the reports. Safe on a dead connection.
  void unselect(X11Connection& connection);
  // Notes a shape change from a cursor event of `connection`.
  void handleEvent(const X11Connection& connection, const XEvent& event);

  // Reads the pointer position relative to `window` (and the image when its shape changed).
  // When the drawn rectangle changed, appends the old and the new one (in `window`'s
  // coordinates) to `dirty` and returns true.
  bool update(X11Connection& connection, Window window, std::vector<XRectangle>& dirty);

  // Draws the cursor into a BGRX image of `width` x `height` whose top-left pixel is at
  // (`originX`, `originY`) in the coordinates update() used, after a scaling by `scale` (image
  // pixels per window pixel; the cursor itself keeps its size).
  void draw(std::uint8_t* data, std::size_t bytesPerRow, int width, int height, int originX,
            int originY, double scale) const;

 private:
  XRectangle drawnRect() const;

  bool selected_ = false;
  bool shapeChanged_ = true;
  bool visible_ = false;  // the pointer is on this screen and there is an image
  int x_ = 0;             // pointer position relative to the window of the last update
  int y_ = 0;
  int width_ = 0;
  int height_ = 0;
  int xHot_ = 0;
  int yHot_ = 0;
  std::vector<std::uint32_t> pixels_;  // premultiplied ARGB, row by row
};

}  // namespace vantorel
