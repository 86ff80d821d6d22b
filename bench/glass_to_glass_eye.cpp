// The eye of bench/glass_to_glass.sh: watches one pixel of the display a browser shows the viewer
// page on, and says when it changes colour. Reading the screen the browser painted measures the
// picture as a person sees it, whatever element shows it and however the browser decodes it.
//
// It reads the pixel at (--x, --y) of the root window with XGetImage every --interval
// milliseconds (0.25 by default) and prints "seen RRGGBB WALL_MS" each time it differs from the
// last reading (CLOCK_REALTIME in milliseconds, the clock of the client's "change" lines). It
// stops at the end of its standard input.
//
// Usage: glass_to_glass_eye --x X --y Y [--interval 0.25]   (DISPLAY from the environment)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double wallMilliseconds() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

bool inputEnded(int timeoutMs) {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (poll(&input, 1, timeoutMs) <= 0) return false;
  char buffer[256];
  return read(STDIN_FILENO, buffer, sizeof buffer) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  int x = 0;
  int y = 0;
  double interval = 0.25;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--x") == 0) x = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--y") == 0) y = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--interval") == 0) interval = std::atof(argv[i + 1]);
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "glass_to_glass_eye: cannot open display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(display);
  const timespec pause{0, static_cast<long>(interval * 1e6)};
  unsigned long last = ~0UL;
  for (unsigned long reading = 0;; ++reading) {
    XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image != nullptr) {
      const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
      XDestroyImage(image);
      if (pixel != last) {
        last = pixel;
        std::printf("seen %06lx %.3f\n", pixel, wallMilliseconds());
        std::fflush(stdout);
      }
    }
    // The input is looked at every hundred readings; it only ever ends.
    if (reading % 100 == 0 && inputEnded(0)) break;
    nanosleep(&pause, nullptr);
  }
  XCloseDisplay(display);
  return 0;
}
