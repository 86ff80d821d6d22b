// A small X client the capture tests script through standard input, one command a line.
//
// Every command is answered with one line on standard output: "ok ..." once the server has
// processed it (after XSync), or "error ...". Times are steady-clock seconds (CLOCK_MONOTONIC,
// the clock the capture uses too).
//
//   window NAME X Y WIDTH HEIGHT RRGGBB TITLE...  make and map a window -> "ok NAME XID"
//   fill NAME RRGGBB                              paint the whole window
//   rect NAME X Y WIDTH HEIGHT RRGGBB             paint a rectangle
//   pair NAME MS RRGGBB RRGGBB                    paint the left half in the first colour, then
//                                                 MS milliseconds after the server has drawn it
//                                                 the right half in the second
//   text NAME X Y RRGGBB TEXT...                  draw text with the server's "fixed" font
//   animate NAME FPS SIZE RRGGBB                  move a SIZE x SIZE square across the window
//   bars NAME FPS                                 repaint the whole window with moving colour bars
//   noise NAME FPS                                repaint the whole window with random pixels
//   still                                         stop animating -> "ok LAST-DRAW-TIME"
//   move NAME X Y | raise NAME | destroy NAME     the usual window operations
//   warp X Y                                      move the pointer on the root window
//   time                                          -> "ok NOW"
//   quit                                          exit
//
// Usage: x_test_client [--class CLASS] (DISPLAY from the environment).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct TestWindow {
  Window id = 0;
  int width = 0;
  int height = 0;
  unsigned long background = 0;
};

struct Animation {
  bool running = false;
  enum class Pattern { square, bars, noise };
  Pattern pattern = Pattern::square;  // bars and noise change the whole window every frame
  std::string window;
  double interval = 1.0 / 60;
  int size = 100;
  unsigned long color = 0;
  int x = 0;
  int step = 8;
  double nextAt = 0;
};

class Client {
 public:
  explicit Client(Display* display, std::string windowClass)
      : display_(display), windowClass_(std::move(windowClass)) {
    gc_ = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
    font_ = XLoadQueryFont(display_, "fixed");
    if (font_ != nullptr) XSetFont(display_, gc_, font_->fid);
  }
  ~Client() {
    if (font_ != nullptr) XFreeFont(display_, font_);
    XFreeGC(display_, gc_);
  }

  int run() {
    std::string pending;
    while (true) {
      int timeout = -1;
      if (animation_.running) {
        timeout = std::max(0, static_cast<int>((animation_.nextAt - now()) * 1000));
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(display_), POLLIN, 0}};
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) return 1;
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
      }
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        char buffer[4096];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) return 0;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
          const std::string line = pending.substr(0, newline);
          pending.erase(0, newline + 1);
          if (!handle(line)) return 0;
        }
      }
      if (animation_.running && now() >= animation_.nextAt) animate();
    }
  }

 private:
  static unsigned long parseColor(const std::string& text) {
    return std::strtoul(text.c_str(), nullptr, 16) & 0xFFFFFF;
  }

  static std::string rest(std::istringstream& in) {
    std::string text;
    std::getline(in, text);
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return text;
  }

  void reply(const std::string& text) { std::cout << text << std::endl; }

  void setTitle(Window window, const std::string& title) {
    XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XStoreName(display_, window, title.c_str());
  }

  void paint(const TestWindow& window, int x, int y, int width, int height, unsigned long color) {
    XSetForeground(display_, gc_, color);
    XFillRectangle(display_, window.id, gc_, x, y, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
  }

  void animate() {
    auto found = windows_.find(animation_.window);
    if (found == windows_.end()) {
      animation_.running = false;
      return;
    }
    const TestWindow& window = found->second;
    switch (animation_.pattern) {
      case Animation::Pattern::bars:
        paintBars(window);
        break;
      case Animation::Pattern::noise:
        paintNoise(window);
        break;
      case Animation::Pattern::square:
        moveSquare(window);
        break;
    }
    XFlush(display_);
    lastDrawAt_ = now();
    animation_.nextAt += animation_.interval;
    if (animation_.nextAt < lastDrawAt_) animation_.nextAt = lastDrawAt_ + animation_.interval;
  }

  // 48 bars of changing colours, shifted every frame, with a few lines of text-like detail.
  void paintBars(const TestWindow& window) {
    constexpr int kBars = 48;
    const int barWidth = std::max(1, window.width / kBars);
    const int shift = animation_.x;
    for (int i = 0; i <= kBars; ++i) {
      const int x = i * barWidth - shift % barWidth;
      const unsigned long hue = static_cast<unsigned long>(i * 37 + shift);
      const unsigned long color =
          ((hue * 53) & 0xFF) << 16 | ((hue * 97) & 0xFF) << 8 | ((hue * 151) & 0xFF);
      paint(window, x, 0, barWidth, window.height, color);
    }
    XSetForeground(display_, gc_, 0xFFFFFF);
    for (int y = 40; y < window.height; y += 40) {
      const std::string line = "frame " + std::to_string(shift) + " line " + std::to_string(y);
      XDrawString(display_, window.id, gc_, 20 + (shift * 3) % 200, y, line.data(),
                  static_cast<int>(line.size()));
    }
    animation_.x += 3;
  }

  // Random pixels, new every frame: content that no codec makes small.
  void paintNoise(const TestWindow& window) {
    const int screen = DefaultScreen(display_);
    noise_.resize(static_cast<std::size_t>(window.width) * window.height);
    for (auto& pixel : noise_) pixel = static_cast<std::uint32_t>(random_()) & 0xFFFFFF;
    XImage* image =
        XCreateImage(display_, DefaultVisual(display_, screen),
                     static_cast<unsigned>(DefaultDepth(display_, screen)), ZPixmap, 0,
                     reinterpret_cast<char*>(noise_.data()), static_cast<unsigned>(window.width),
                     static_cast<unsigned>(window.height), 32, 0);
    XPutImage(display_, window.id, gc_, image, 0, 0, 0, 0, static_cast<unsigned>(window.width),
              static_cast<unsigned>(window.height));
    image->data = nullptr;  // the pixels stay ours
    XDestroyImage(image);
  }

  void moveSquare(const TestWindow& window) {
    const int y = std::max(0, (window.height - animation_.size) / 2);
    paint(window, animation_.x, y, animation_.size, animation_.size, window.background);
    animation_.x += animation_.step;
    if (animation_.x + animation_.size > window.width || animation_.x < 0) {
      animation_.step = -animation_.step;
      animation_.x += 2 * animation_.step;
    }
    paint(window, animation_.x, y, animation_.size, animation_.size, animation_.color);
  }

  bool handle(const std::string& line) {
    std::istringstream in(line);
    std::string command, name;
    in >> command;
    if (command == "quit") return false;
    if (command == "time") {
      reply("ok " + std::to_string(now()));
      return true;
    }
    if (command == "still") {
      animation_.running = false;
      XSync(display_, False);
      reply("ok " + std::to_string(lastDrawAt_));
      return true;
    }
    if (command == "warp") {
      int x = 0, y = 0;
      in >> x >> y;
      XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
      XSync(display_, False);
      reply("ok");
      return true;
    }
    in >> name;
    if (command == "window") {
      TestWindow window;
      int x = 0, y = 0;
      std::string color;
      in >> x >> y >> window.width >> window.height >> color;
      window.background = parseColor(color);
      const std::string title = rest(in);
      window.id = XCreateSimpleWindow(
          display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(window.width),
          static_cast<unsigned>(window.height), 0, 0, window.background);
      setTitle(window.id, title);
      std::string instance = "x_test_client";
      std::string className = windowClass_;
      XClassHint hint{instance.data(), className.data()};
      XSetClassHint(display_, window.id, &hint);
      const long pid = getpid();
      XChangeProperty(display_, window.id, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL,
                      32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
      // Without a window manager, the position asked for is the position it gets.
      XSizeHints hints{};
      hints.flags = USPosition | USSize;
      hints.x = x;
      hints.y = y;
      hints.width = window.width;
      hints.height = window.height;
      XSetWMNormalHints(display_, window.id, &hints);
      XSelectInput(display_, window.id, ExposureMask | StructureNotifyMask);
      XMapWindow(display_, window.id);
      // Wait until it is mapped, then paint it.
      while (true) {
        XEvent event;
        XWindowEvent(display_, window.id, StructureNotifyMask, &event);
        if (event.type == MapNotify) break;
      }
      paint(window, 0, 0, window.width, window.height, window.background);
      XSync(display_, False);
      lastDrawAt_ = now();
      windows_[name] = window;
      reply("ok " + name + " " + std::to_string(window.id));
      return true;
    }
    auto found = windows_.find(name);
    if (found == windows_.end()) {
      reply("error no window " + name);
      return true;
    }
    TestWindow& window = found->second;
    if (command == "fill") {
      std::string color;
      in >> color;
      window.background = parseColor(color);
      paint(window, 0, 0, window.width, window.height, window.background);
    } else if (command == "pair") {
      int milliseconds = 0;
      std::string left, right;
      in >> milliseconds >> left >> right;
      const int half = window.width / 2;
      paint(window, 0, 0, half, window.height, parseColor(left));
      XSync(display_, False);
      usleep(static_cast<useconds_t>(std::max(0, milliseconds)) * 1000);
      paint(window, half, 0, window.width - half, window.height, parseColor(right));
    } else if (command == "rect") {
      int x = 0, y = 0, width = 0, height = 0;
      std::string color;
      in >> x >> y >> width >> height >> color;
      paint(window, x, y, width, height, parseColor(color));
    } else if (command == "text") {
      int x = 0, y = 0;
      std::string color;
      in >> x >> y >> color;
      const std::string text = rest(in);
      XSetForeground(display_, gc_, parseColor(color));
      XDrawString(display_, window.id, gc_, x, y, text.data(), static_cast<int>(text.size()));
    } else if (command == "animate") {
      int fps = 60;
      std::string color;
      in >> fps >> animation_.size >> color;
      animation_.running = true;
      animation_.pattern = Animation::Pattern::square;
      animation_.window = name;
      animation_.interval = 1.0 / std::max(1, fps);
      animation_.color = parseColor(color);
      animation_.x = 0;
      animation_.step = std::max(2, window.width / 100);
      animation_.nextAt = now();
    } else if (command == "bars" || command == "noise") {
      int fps = 60;
      in >> fps;
      animation_.running = true;
      animation_.pattern = command == "bars" ? Animation::Pattern::bars : Animation::Pattern::noise;
      animation_.window = name;
      animation_.interval = 1.0 / std::max(1, fps);
      animation_.x = 0;
      animation_.nextAt = now();
    } else if (command == "move") {
      int x = 0, y = 0;
      in >> x >> y;
      XMoveWindow(display_, window.id, x, y);
    } else if (command == "raise") {
      XRaiseWindow(display_, window.id);
    } else if (command == "destroy") {
      XDestroyWindow(display_, window.id);
      if (animation_.window == name) animation_.running = false;
      windows_.erase(found);
    } else {
      reply("error unknown command " + command);
      return true;
    }
    XSync(display_, False);
    if (command != "move" && command != "raise") lastDrawAt_ = now();
    reply("ok");
    return true;
  }

  Display* const display_;
  const std::string windowClass_;
  GC gc_;
  XFontStruct* font_ = nullptr;
  std::map<std::string, TestWindow> windows_;
  Animation animation_;
  double lastDrawAt_ = 0;
  std::minstd_rand random_{24};
  std::vector<std::uint32_t> noise_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string windowClass = "VantorelTest";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--class") == 0 && i + 1 < argc) windowClass = argv[++i];
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x_test_client: cannot open display\n");
    return 2;
  }
  int status = 0;
  {
    Client client(display, windowClass);
    status = client.run();
  }
  XCloseDisplay(display);
  return status;
}
