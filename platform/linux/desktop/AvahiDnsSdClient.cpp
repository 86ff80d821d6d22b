/*
 * Publishes one host address record through avahi-daemon and reports what became of it. A
 * connection is created first, then attached to a queue, which starts avahi's event thread, and
 * then registers its record. Calls from the queue take the poll lock, while avahi's callbacks
 * already run under it. Both sides meet in Context, which turns each outcome into a DNS-SD code
 * and posts it to the queue. Errors known at once are returned directly; the outcome of a
 * committed record arrives later through the reply.
 */
#include "platform/linux/desktop/AvahiDnsSdClient.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/defs.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <strings.h>

#include <string>

#include "core/support/Logger.h"

namespace vantorel {

namespace {

const Logger& mdnsLog() {
  static const Logger logger("mdns");
  return logger;
}

// What avahi's thread and the attached queue share. `queue` and `reply` are written under the
// poll lock (or before the thread starts) and read under it; `alive` is read and written on the
// attached queue only.
struct Context {
  std::shared_ptr<SerialQueue> queue;
  DnsSdClient::RecordReply reply;
  // Held by pointer so that a task still queued can read the flag after the connection and this
  // Context are gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // Hands `code` to the reply on the queue. Called with the poll lock held (or on the queue).
  void deliver(std::int32_t code) const {
    // A verdict that comes before attach or before a registration has nobody to hear it and is
    // dropped.
    if (!queue || !reply) return;
    // Everything is captured by value, so the task never touches the Context. The flag is tested
    // when the task runs, not when it is posted, which silences verdicts already waiting when the
    // connection is destroyed.
    queue->async([alive = alive, reply = reply, code] {
      if (*alive) reply(code);
    });
  }
};

// Owns the poll from construction on, and the client and group once they exist. Avahi keeps a raw
// pointer to this object for its callbacks, so it must stay at one address.
class AvahiConnection : public DnsSdClient::Connection {
 public:
  explicit AvahiConnection(AvahiThreadedPoll* poll) : poll_(poll) {}

  // Connects; false with the avahi error in `error` when the daemon cannot be reached.
  bool connect(int& error) {
    // Without the no-fail flag, avahi reports a daemon that is not running as an error here
    // instead of waiting for it to appear.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0),
                               &AvahiConnection::clientChanged, this, &error);
    return client_ != nullptr;
  }

  // The order matters. Clearing the flag mutes queued verdicts, and stopping the thread ends
  // callbacks before anything they use is freed. The group goes before its client, and the client
  // before the poll it runs on. The poll lock must not be held here, since stopping waits for the
  // thread. A poll that was never started is only freed.
  ~AvahiConnection() override {
    *context_.alive = false;
    if (started_) avahi_threaded_poll_stop(poll_);
    if (group_ != nullptr) avahi_entry_group_free(group_);
    if (client_ != nullptr) avahi_client_free(client_);
    avahi_threaded_poll_free(poll_);
  }

  std::int32_t attach(std::shared_ptr<SerialQueue> queue) override {
    // Set before the thread exists, so no lock is needed.
    context_.queue = std::move(queue);
    if (avahi_threaded_poll_start(poll_) < 0) return DnsSdError::unknown;
    started_ = true;
    return DnsSdError::noError;
  }

  Result<DnsSdClient::RecordID, std::int32_t> registerRecord(
      const std::string& fullName, const DnsSdClient::Address& address,
      DnsSdClient::RecordReply reply) override {
    Lock lock(poll_);
    // Avahi gives its own host name without a final dot, so "studio.local." must become
    // "studio.local" for the comparison below to match.
    name_ = fullName.ends_with('.') ? fullName.substr(0, fullName.size() - 1) : fullName;
    // Stored before the group is created, so that its first state callback already finds a reply.
    context_.reply = std::move(reply);
    const char* own = avahi_client_get_host_name_fqdn(client_);
    // DNS names ignore case, hence strcasecmp. The flag makes later updates succeed without
    // touching avahi, as there is no group to update.
    if (own != nullptr && strcasecmp(own, name_.c_str()) == 0) {
      ownHostName_ = true;
      context_.deliver(DnsSdError::noError);
      // The ID is a constant, since a connection holds a single record; updateRecord ignores it.
      return 1;
    }
    group_ = avahi_entry_group_new(client_, &AvahiConnection::groupChanged, this);
    if (group_ == nullptr) return failure(fail("entry group", avahi_client_errno(client_)));
    const int added = add(address, AVAHI_PUBLISH_UNIQUE);
    if (added == AVAHI_ERR_COLLISION) {
      // Another local program holds the name: the same verdict as a conflict on the network.
      context_.deliver(DnsSdError::nameConflict);
      return 1;
    }
    if (added < 0) return failure(fail("add record", added));
    // A successful commit only starts the probing for the name. The verdict comes through
    // groupChanged.
    if (const int committed = avahi_entry_group_commit(group_); committed < 0) {
      return failure(fail("commit", committed));
    }
    return 1;
  }

  // The result is returned directly. ownHostName_ is tested first because that case also leaves
  // group_ null, which otherwise means that nothing was registered.
  std::int32_t updateRecord(DnsSdClient::RecordID, const DnsSdClient::Address& address) override {
    Lock lock(poll_);
    if (ownHostName_) return DnsSdError::noError;
    if (group_ == nullptr) return DnsSdError::unknown;
    // With the update flag the record is replaced inside the committed group, so no second commit
    // follows.
    const int updated =
        add(address, AvahiPublishFlags(AVAHI_PUBLISH_UNIQUE | AVAHI_PUBLISH_UPDATE));
    if (updated < 0) return fail("update record", updated);
    return DnsSdError::noError;
  }

 private:
  // Holds the poll lock for a scope, so every early return releases it. Not for use in the
  // callbacks: avahi's thread already holds the lock there and must not take it again.
  class Lock {
   public:
    explicit Lock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
    ~Lock() { avahi_threaded_poll_unlock(poll_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    AvahiThreadedPoll* poll_;
  };

  int add(const DnsSdClient::Address& address, AvahiPublishFlags flags) {
    return avahi_entry_group_add_record(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, flags, name_.c_str(), AVAHI_DNS_CLASS_IN,
        AVAHI_DNS_TYPE_A, AVAHI_DEFAULT_TTL_HOST_NAME, address.data(), address.size());
  }

  // Logs the avahi text, which the DNS-SD code no longer carries, and returns the code so callers
  // can pass it on in one expression.
  static std::int32_t fail(const char* step, int error) {
    mdnsLog().info("avahi %{public}s: %{public}s (%d)", step, avahi_strerror(error), error);
    return AvahiDnsSdClient::code(error);
  }

  // On avahi's thread with the poll lock held, or inside avahi_client_new.
  static void clientChanged(AvahiClient* client, AvahiClientState state, void* userdata) {
    // During avahi_client_new the client_ member is not set yet, so the callback works with its
    // argument. A failure at that point has no reply to reach and is reported by connect instead.
    if (state != AVAHI_CLIENT_FAILURE) return;
    auto* self = static_cast<AvahiConnection*>(userdata);
    self->context_.deliver(fail("connection", avahi_client_errno(client)));
  }

  // Can run more than once for a record: a name that was established may still collide later, and
  // the reply then hears both verdicts.
  static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<AvahiConnection*>(userdata);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->context_.deliver(DnsSdError::noError);
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        self->context_.deliver(DnsSdError::nameConflict);
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        // The client is reached through the argument, because group_ may still be unset while the
        // group is being created.
        self->context_.deliver(
            fail("entry group", avahi_client_errno(avahi_entry_group_get_client(group))));
        break;
      // Uncommitted and registering are steps on the way, not verdicts.
      default:
        break;
    }
  }

  AvahiThreadedPoll* const poll_;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  bool started_ = false;
  bool ownHostName_ = false;
  std::string name_;  // without the final dot
  Context context_;
};

}  // namespace

// An avahi error without a case here becomes unknown, so one that callers must tell apart needs
// its own line.
std::int32_t AvahiDnsSdClient::code(int avahiError) {
  switch (avahiError) {
    case AVAHI_OK:
      return DnsSdError::noError;
    case AVAHI_ERR_COLLISION:
      return DnsSdError::nameConflict;
    case AVAHI_ERR_ACCESS_DENIED:
    case AVAHI_ERR_NOT_PERMITTED:
      return DnsSdError::policyDenied;
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_DBUS_ERROR:
      return DnsSdError::serviceNotRunning;
    case AVAHI_ERR_NO_MEMORY:
      return DnsSdError::noMemory;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_TTL:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_ADDRESS:
    case AVAHI_ERR_INVALID_OBJECT:
    case AVAHI_ERR_INVALID_INTERFACE:
    case AVAHI_ERR_INVALID_PROTOCOL:
    case AVAHI_ERR_INVALID_FLAGS:
    case AVAHI_ERR_INVALID_RDATA:
    case AVAHI_ERR_INVALID_DNS_CLASS:
    case AVAHI_ERR_INVALID_DNS_TYPE:
    case AVAHI_ERR_INVALID_ARGUMENT:
      return DnsSdError::badParam;
    case AVAHI_ERR_BAD_STATE:
      return DnsSdError::badState;
    case AVAHI_ERR_TIMEOUT:
      return DnsSdError::timeout;
    default:
      return DnsSdError::unknown;
  }
}

Result<std::unique_ptr<DnsSdClient::Connection>, std::int32_t>
AvahiDnsSdClient::createConnection() {
  AvahiThreadedPoll* poll = avahi_threaded_poll_new();
  if (poll == nullptr) return failure(DnsSdError::noMemory);
  // From here the connection owns the poll. If connecting fails, its destructor frees just that,
  // with no client made and no thread started.
  auto connection = std::make_unique<AvahiConnection>(poll);
  int error = 0;
  if (!connection->connect(error)) {
    mdnsLog().info("avahi connection: %{public}s (%d)", avahi_strerror(error), error);
    return failure(code(error));
  }
  return connection;
}

}  // namespace vantorel
