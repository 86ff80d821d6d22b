/*
 * Holds at most one multicast-DNS registration and turns the daemon's reply codes into states for
 * the callback. publish() builds the registration from a connection attached to the queue and a
 * record on it, update() changes that record, and tearDown() drops everything. The connection,
 * record, name and address are set together and cleared together, and are touched only in blocks
 * run on the queue. tickAction() works from its arguments alone and leaves the calls to its
 * caller.
 */
#include "core/presence/NamePublisher.h"

#include <cctype>
#include <vector>

namespace vantorel {

std::string NamePublisherError::description() const {
  switch (kind) {
    case Kind::daemon:
      return "daemon(" + std::to_string(code) + ")";
    case Kind::invalidName:
      return "invalidName";
    case Kind::invalidAddress:
      return "invalidAddress";
    case Kind::notPublished:
      return "notPublished";
  }
  return "";
}

NamePublisher::NamePublisher(std::shared_ptr<DnsSdClient> client) : client_(std::move(client)) {}

NamePublisher::~NamePublisher() {
  // Blocks until the teardown has run, so the members it touches are still alive.
  queue_->sync([this] { tearDown(); });
}

NamePublisher::OnState NamePublisher::onState() const {
  OnState current;
  queue_->sync([&] { current = callbacks_->onState; });
  return current;
}

void NamePublisher::setOnState(OnState onState) {
  queue_->sync([&] { callbacks_->onState = std::move(onState); });
}

Result<void, NamePublisherError> NamePublisher::publish(const std::string& name,
                                                        const std::string& address) {
  using Kind = NamePublisherError::Kind;
  // Both inputs are checked before the queue is entered, so a bad name or address leaves the
  // current registration in place.
  if (!isValidLabel(name)) return failure(NamePublisherError{Kind::invalidName});
  const std::optional<DnsSdClient::Address> bytes = rdata(address);
  if (!bytes) return failure(NamePublisherError{Kind::invalidAddress});

  Result<void, NamePublisherError> result;
  queue_->sync([&] {
    // The old registration goes before the new one is attempted, so a daemon failure below leaves
    // nothing published.
    tearDown();
    auto created = client_->createConnection();
    // Two failures meet here: an error carries its own code, while a success holding a null
    // connection is reported as DnsSdError::unknown.
    if (!created || !*created) {
      result = failure(
          NamePublisherError{Kind::daemon, created ? DnsSdError::unknown : created.error()});
      return;
    }
    std::unique_ptr<DnsSdClient::Connection> connection = std::move(*created);
    // Attached before registering, so that the reply arrives on this queue. The queue is serial
    // and this block occupies it, so the reply cannot run until the members below are set.
    if (const std::int32_t code = connection->attach(queue_); code != DnsSdError::noError) {
      result = failure(NamePublisherError{Kind::daemon, code});
      return;  // releasing `connection` here deallocates it
    }
    // The reply reaches the callback weakly: a reply delivered while the publisher goes away
    // finds nothing to call.
    std::weak_ptr<Callbacks> context = callbacks_;
    const std::string full = fullName(name);
    auto registered = connection->registerRecord(full, *bytes, [context](std::int32_t code) {
      auto callbacks = context.lock();
      if (!callbacks || !callbacks->onState) return;
      callbacks->onState(state(code));
    });
    if (!registered) {
      result = failure(NamePublisherError{Kind::daemon, registered.error()});
      return;
    }
    // Reached only when every step succeeded; after an early return the members stay empty, as
    // tearDown() left them.
    connection_ = std::move(connection);
    record_ = *registered;
    // Cuts the 7 characters of ".local." again: "myroom.local." has 13, which leaves "myroom".
    name_ = full.substr(0, full.size() - std::string_view(".local.").size());
    address_ = address;
    logger_.notice("registering %{public}s -> %{public}s", full, address);
  });
  return result;
}

Result<void, NamePublisherError> NamePublisher::update(const std::string& address) {
  using Kind = NamePublisherError::Kind;
  const std::optional<DnsSdClient::Address> bytes = rdata(address);
  if (!bytes) return failure(NamePublisherError{Kind::invalidAddress});

  Result<void, NamePublisherError> result;
  queue_->sync([&] {
    // After a publish() that failed at the daemon there is no connection, so an update reports
    // notPublished instead of registering anew.
    if (!connection_ || !record_) {
      result = failure(NamePublisherError{Kind::notPublished});
      return;
    }
    if (address_ == address) return;
    if (const std::int32_t code = connection_->updateRecord(*record_, *bytes);
        code != DnsSdError::noError) {
      result = failure(NamePublisherError{Kind::daemon, code});
      return;
    }
    // Stored only after the daemon accepted the change, so a failed update can be repeated with
    // the same address without being skipped above.
    address_ = address;
    logger_.notice("updated %{public}s.local -> %{public}s", name_.value_or("?"), address);
  });
  return result;
}

void NamePublisher::stop() {
  queue_->sync([this] { tearDown(); });
}

// May run with nothing registered, as on a first publish(). The name is cleared after the log line
// because that line prints it.
void NamePublisher::tearDown() {
  if (connection_) {
    connection_.reset();  // releasing the connection withdraws its record
    logger_.notice("withdrew %{public}s.local", name_.value_or("?"));
  }
  record_.reset();
  name_.reset();
  address_.reset();
}

std::string NamePublisher::fullName(std::string_view label) {
  std::string full;
  for (const char c : label) {
    // The cast is needed because std::tolower is undefined for negative char values.
    full += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return full + ".local.";
}

bool NamePublisher::isValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    const auto byte = static_cast<unsigned char>(c);
    // std::isalnum depends on the C locale and could accept bytes from 0x80 up, so those are ruled
    // out separately.
    const bool ascii = byte < 0x80;
    if (!ascii || !(std::isalnum(byte) || c == '-')) return false;
  }
  return true;
}

std::optional<DnsSdClient::Address> NamePublisher::rdata(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    // Without a further dot the rest of the text is the last part. Empty parts are kept: "10..0.1"
    // has four parts and fails on the empty one, and "1.2.3.4." has five and fails the count.
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return std::nullopt;

  DnsSdClient::Address bytes{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::string_view part = parts[i];
    if (part.empty()) return std::nullopt;
    bool negative = false;
    // At most one sign is removed, so "+7" gives 7, "-0" gives 0, and "--0" fails at the digit
    // test.
    if (part.front() == '+' || part.front() == '-') {
      negative = part.front() == '-';
      part.remove_prefix(1);
    }
    if (part.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so value is at most 255 before the next multiplication and a
      // long run of digits cannot overflow. "256" goes 2, 25, 256 and is rejected.
      if (value > 255) return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(value);
  }
  return bytes;
}

NamePublisher::State NamePublisher::state(std::int32_t code) {
  switch (code) {
    case DnsSdError::noError:
      return {State::Kind::registered};
    case DnsSdError::nameConflict:
      return {State::Kind::conflict};
    case DnsSdError::policyDenied:
    case DnsSdError::notPermitted:
      return {State::Kind::denied};
    default:
      return {State::Kind::failed, code};
  }
}

NamePublisher::TickAction NamePublisher::tickAction(bool hostnameEnabled,
                                                    const std::optional<std::string>& lastHost,
                                                    const std::optional<std::string>& currentHost,
                                                    bool registered, bool failed, bool retryDue) {
  using Kind = TickAction::Kind;
  if (!hostnameEnabled) return {Kind::none};
  if (lastHost != currentHost) {
    if (!currentHost) return {Kind::publish};
    return {registered ? Kind::update : Kind::publish, currentHost};
  }
  // With the host unchanged, only a failed registration whose retry is due is published again. One
  // that is neither registered nor failed is left alone, even when retryDue is set.
  if (registered || !failed || !retryDue) return {Kind::none};
  return {Kind::publish, currentHost};
}

}  // namespace vantorel
