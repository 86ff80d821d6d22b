// The x_test_client tool, run on a test's X server and scripted line by line (see the tool's
// own description of its commands).
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "core/support/Result.h"

namespace vantorel::testing {

class XTestClient {
 public:
  // Starts the client on `displayName` with WM_CLASS class `windowClass`.
  static Result<std::unique_ptr<XTestClient>, std::string> start(
      const std::string& displayName, const std::string& windowClass = "VantorelTest");
  // Tells it to quit and reaps it.
  ~XTestClient();
  XTestClient(const XTestClient&) = delete;
  XTestClient& operator=(const XTestClient&) = delete;

  pid_t pid() const { return pid_; }

  // Sends one command and returns the text after "ok" ("" when there is none); an error text
  // for "error ..." answers, a dead client or no answer within `seconds`.
  Result<std::string, std::string> send(const std::string& command, double seconds = 20);

  // "window NAME ..." and the window's id.
  Result<unsigned long, std::string> makeWindow(const std::string& name, int x, int y, int width,
                                                int height, const std::string& color,
                                                const std::string& title);

 private:
  XTestClient(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}

  pid_t pid_;
  int in_;
  int out_;
  std::string buffered_;
};

}  // namespace vantorel::testing
