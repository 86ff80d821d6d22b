// An update feed served on 127.0.0.1 (a free port) for tests: every request gets the same answer,
// or, when silent, no answer at all (the connection stays open until the server stops).
// Thread-safe: the answer may be changed and the counters read while the server runs on its own
// thread. The destructor stops the thread and closes every connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::testing {

class FeedServer {
 public:
  FeedServer();
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  // The answer to every later request: `status` with `body` (served as application/json).
  void answer(std::string body, int status = 200);
  // Later requests are redirected (302) to `location`.
  void redirect(std::string location);
  // Later requests are read and never answered.
  void silence();

  // "http://127.0.0.1:<port>/feed.json"; 0 as the port when the server could not start.
  std::string url() const;
  std::uint16_t port() const { return port_; }
  // Requests whose head has arrived so far.
  int requests() const { return requests_.load(); }

 private:
  void run();
  void serve(int client);

  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends run()
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};

  mutable std::mutex lock_;
  std::string body_;       // guarded by lock_
  int status_ = 200;       // guarded by lock_
  std::string location_;   // guarded by lock_; empty: no Location header
  bool silent_ = false;    // guarded by lock_
  std::vector<int> held_;  // connections left unanswered, guarded by lock_

  std::thread thread_;
};

}  // namespace vantorel::testing
