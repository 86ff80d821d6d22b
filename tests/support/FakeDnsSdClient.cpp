/*
 * Connections write what they are asked into a Shared block that the client holds too, so a test
 * can read the calls and trigger replies from outside. A connection is attached to a queue, then
 * registers a record, which puts its queue and reply where reply() finds them. The result codes
 * are read through owner_, so the client must outlive the use of its connections.
 */
#include "tests/support/FakeDnsSdClient.h"

namespace vantorel::testing {

namespace {

std::string dotted(const DnsSdClient::Address& address) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
         std::to_string(address[2]) + "." + std::to_string(address[3]);
}

}  // namespace

struct FakeDnsSdClient::Shared {
  std::mutex lock;
  std::vector<std::string> calls;  // guarded by lock
  // The live connection's queue and last reply (guarded by lock); cleared on release.
  std::shared_ptr<SerialQueue> queue;
  RecordReply reply;
  std::shared_ptr<bool> alive;
};

class FakeDnsSdClient::FakeConnection : public DnsSdClient::Connection {
 public:
  FakeConnection(FakeDnsSdClient& owner, std::shared_ptr<Shared> shared)
      : owner_(owner), shared_(std::move(shared)) {}

  ~FakeConnection() override {
    std::lock_guard guard(shared_->lock);
    *alive_ = false;
    shared_->calls.push_back("release");
    // A newer connection may have registered since; its queue and reply must survive the release
    // of an older one.
    if (shared_->alive == alive_) {
      shared_->queue.reset();
      shared_->reply = nullptr;
    }
  }

  std::int32_t attach(std::shared_ptr<SerialQueue> queue) override {
    std::lock_guard guard(shared_->lock);
    // The call is logged before the code is checked, so failed attempts show up in calls() as
    // well.
    shared_->calls.push_back("attach");
    if (owner_.attachCode != 0) return owner_.attachCode;
    queue_ = std::move(queue);
    return 0;
  }

  Result<RecordID, std::int32_t> registerRecord(const std::string& fullName, const Address& address,
                                                RecordReply reply) override {
    std::lock_guard guard(shared_->lock);
    shared_->calls.push_back("register " + fullName + " " + dotted(address));
    if (owner_.registerCode != 0) return failure(owner_.registerCode);
    // This replaces any earlier registration, while a failed one leaves it in place. Without a
    // successful attach queue_ is null, and reply() then returns false.
    shared_->queue = queue_;
    shared_->reply = std::move(reply);
    shared_->alive = alive_;
    return ++records_;
  }

  std::int32_t updateRecord(RecordID, const Address& address) override {
    std::lock_guard guard(shared_->lock);
    shared_->calls.push_back("update " + dotted(address));
    return owner_.updateCode;
  }

 private:
  FakeDnsSdClient& owner_;
  const std::shared_ptr<Shared> shared_;
  std::shared_ptr<SerialQueue> queue_;
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // guarded by shared_->lock
  RecordID records_ = 0;
};

FakeDnsSdClient::FakeDnsSdClient() : shared_(std::make_shared<Shared>()) {}

std::vector<std::string> FakeDnsSdClient::calls() const {
  std::lock_guard guard(shared_->lock);
  return shared_->calls;
}

void FakeDnsSdClient::clearCalls() {
  std::lock_guard guard(shared_->lock);
  shared_->calls.clear();
}

bool FakeDnsSdClient::reply(std::int32_t code) {
  std::lock_guard guard(shared_->lock);
  if (!shared_->queue || !shared_->reply) return false;
  // The task owns copies of all it needs. True means queued, not yet delivered.
  shared_->queue->async([shared = shared_, alive = shared_->alive, reply = shared_->reply, code] {
    {
      std::lock_guard guard(shared->lock);
      if (!*alive) return;  // released meanwhile: a released connection delivers nothing
    }
    // Runs without the lock, because the callback may call back into the client, which takes the
    // same non-recursive mutex.
    reply(code);
  });
  return true;
}

Result<std::unique_ptr<DnsSdClient::Connection>, std::int32_t> FakeDnsSdClient::createConnection() {
  // Runs before the lock is taken, so the hook may itself use calls() or clearCalls().
  if (onCreate) onCreate();
  {
    std::lock_guard guard(shared_->lock);
    shared_->calls.push_back("create");
    if (createCode != 0) return failure(createCode);
  }
  return std::make_unique<FakeConnection>(*this, shared_);
}

}  // namespace vantorel::testing
