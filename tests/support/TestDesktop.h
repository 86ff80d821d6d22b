// A real desktop on a test's X server: Debian's openbox (a reparenting window manager with EWMH)
// and, when asked, picom compositing the screen with its xrender or glx backend (glx runs over
// Mesa's software GL on Xvfb). Started by the test that needs it and stopped when the object
// goes. Not thread-safe: one test thread owns it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "core/support/Result.h"
#include "tests/support/TempDir.h"

namespace vantorel::testing {

class TestDesktop {
 public:
  enum class Compositor { none, xrender, glx };

  // Why start() failed: `started` is false when a program could not be run at all (not
  // installed), true when it ran but exited before it was ready (glx without usable GL).
  struct Failure {
    bool started = false;
    std::string message;
  };

  // Starts openbox (and picom) on `displayName` and waits until the window manager manages the
  // screen and the compositor owns it.
  static Result<std::unique_ptr<TestDesktop>, Failure> start(const std::string& displayName,
                                                             Compositor compositor);
  // Stops picom, then openbox.
  ~TestDesktop();
  TestDesktop(const TestDesktop&) = delete;
  TestDesktop& operator=(const TestDesktop&) = delete;

  static const char* name(Compositor compositor);

 private:
  TestDesktop() = default;

  TempDir home_;  // HOME of both programs: no user configuration applies
  pid_t windowManager_ = -1;
  pid_t compositor_ = -1;
};

}  // namespace vantorel::testing
