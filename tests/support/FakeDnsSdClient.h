// A scripted DNS-SD client for unit tests: records every call, fails the ones a test asks to fail,
// and delivers replies on the attached queue when the test says so.
// Thread-safe: the test thread scripts and inspects it while the publisher's queue calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/presence/DnsSdClient.h"

namespace vantorel::testing {

class FakeDnsSdClient : public DnsSdClient {
 public:
  FakeDnsSdClient();

  // Error injection: the next calls of each kind return this code (0: succeed).
  std::int32_t createCode = 0;
  std::int32_t attachCode = 0;
  std::int32_t registerCode = 0;
  std::int32_t updateCode = 0;

  // Called by every createConnection (on the caller's thread, before anything else); set it
  // before the first call.
  std::function<void()> onCreate;

  // What the client was asked, in order: "create", "attach", "register <name> <a.b.c.d>",
  // "update <a.b.c.d>", "release".
  std::vector<std::string> calls() const;
  void clearCalls();

  // Delivers `code` to the last registered record's reply, on the attached queue. False when no
  // live connection has a registered record.
  bool reply(std::int32_t code);

  Result<std::unique_ptr<Connection>, std::int32_t> createConnection() override;

 private:
  class FakeConnection;
  struct Shared;
  const std::shared_ptr<Shared> shared_;
};

}  // namespace vantorel::testing
