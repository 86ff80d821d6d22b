// The X client of bench/glass_to_glass.sh: a window over the whole screen that changes colour
// on a fixed period, saying when each change has been drawn.
//
// It maps the window, paints it black (or, with --desk text, white with lines of black text, like
// an editor), moves the pointer to the corner, prints "ready" and waits for one line on standard
// input; then every --period seconds it fills the window (or, with --square SIZE, a SIZE x SIZE
// square centred a quarter into the screen, where the monitor looks) with the next colour of its
// palette and, once the server has drawn it (XSync), prints "change INDEX RRGGBB WALL_MS"
// (CLOCK_REALTIME in milliseconds, the clock browsers' performance.timeOrigin +
// performance.now() follow).
//
// Usage: glass_to_glass_client [--changes 60] [--period 0.317] [--desk black|text] [--square SIZE]
//        (DISPLAY from the environment)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

double wallMilliseconds() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

void sleepUntil(const timespec& at) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
  }
}

// A white page of black text lines in the server's "fixed" font, as an editor or a terminal shows.
void drawTextDesk(Display* display, Window window, GC gc, unsigned width, unsigned height) {
  XSetForeground(display, gc, 0xffffff);
  XFillRectangle(display, window, gc, 0, 0, width, height);
  XSetForeground(display, gc, 0x000000);
  const std::string text = "for (const auto& rect : damage) encoder.add(rect, frame.view(rect)); ";
  for (int y = 16, line = 1; y < static_cast<int>(height); y += 16, ++line) {
    std::string row = std::to_string(line) + "  ";
    while (row.size() * 6 < width) row += text;  // "fixed" is 6 pixels wide
    XDrawString(display, window, gc, 8, y, row.data(), static_cast<int>(row.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int changes = 60;
  double period = 0.317;
  bool textDesk = false;
  int square = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--changes") == 0) changes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--period") == 0) period = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--desk") == 0) textDesk = std::strcmp(argv[i + 1], "text") == 0;
    if (std::strcmp(argv[i], "--square") == 0) square = std::atoi(argv[i + 1]);
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "glass_to_glass_client: cannot open display\n");
    return 2;
  }
  const int screen = DefaultScreen(display);
  const unsigned width = static_cast<unsigned>(DisplayWidth(display, screen));
  const unsigned height = static_cast<unsigned>(DisplayHeight(display, screen));
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0;
  const Window window =
      XCreateWindow(display, RootWindow(display, screen), 0, 0, width, height, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XStoreName(display, window, "glass to glass");
  XMapRaised(display, window);
  // The pointer, which the capture draws in, out of the way.
  XWarpPointer(display, None, RootWindow(display, screen), 0, 0, 0, 0, static_cast<int>(width) - 1,
               static_cast<int>(height) - 1);
  GC gc = XCreateGC(display, window, 0, nullptr);
  if (textDesk) drawTextDesk(display, window, gc, width, height);
  XSync(display, False);
  std::cout << "ready" << std::endl;
  std::string line;
  if (!std::getline(std::cin, line)) return 0;

  // Saturated colours far apart, so a JPEG's colour is never mistaken for a neighbour's.
  const unsigned long palette[] = {0xe02020, 0x20c040, 0x2040e0, 0xe0d020, 0xd020d0, 0x20d0d0};
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int i = 0; i < changes; ++i) {
    const auto step = static_cast<long>(period * 1e9);
    next.tv_nsec += step % 1000000000L;
    next.tv_sec += step / 1000000000L + next.tv_nsec / 1000000000L;
    next.tv_nsec %= 1000000000L;
    sleepUntil(next);
    const unsigned long colour = palette[i % 6];
    XSetForeground(display, gc, colour);
    if (square > 0) {
      XFillRectangle(display, window, gc, static_cast<int>(width / 4) - square / 2,
                     static_cast<int>(height / 4) - square / 2, static_cast<unsigned>(square),
                     static_cast<unsigned>(square));
    } else {
      XFillRectangle(display, window, gc, 0, 0, width, height);
    }
    XSync(display, False);
    const double drawnAt = wallMilliseconds();
    std::printf("change %d %06lx %.3f\n", i, colour, drawnAt);
    std::fflush(stdout);
  }
  // The last colour stays on screen until the viewers have had it.
  next.tv_sec += 1;
  sleepUntil(next);
  XFreeGC(display, gc);
  XCloseDisplay(display);
  return 0;
}
