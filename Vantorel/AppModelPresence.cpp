// AppModel: the link monitor, the preferred address and the published <hostname>.local.
#include <string>

#include "Vantorel/AppModel.h"

namespace vantorel {

namespace {

// Either code counts as a refusal, so publishName() shows the same access-denied text for both.
bool isPrivacyRefusal(std::int32_t code) {
  return code == DnsSdError::policyDenied || code == DnsSdError::notPermitted;
}

// avahi-daemon's own policy refused the name (the DNS-SD privacy codes).
std::string deniedText(const std::string& host) {
  return "avahi-daemon refused to publish " + host + ".local (access denied)";
}

std::string notRunningText(const std::string& host) {
  return "Can't publish " + host + ".local: avahi-daemon is not running";
}

// What a DNS-SD error code means, for the log: the words, then the code.
std::string reasonText(std::int32_t code) {
  const char* words = "the daemon refused the record";
  // Only serviceNotRunning returns directly, without the numeric suffix. The other cases pick
  // their words and share the final return; a code not listed keeps the general wording set above,
  // so its number still reaches the log.
  switch (code) {
    case DnsSdError::serviceNotRunning:
      return "avahi-daemon is not running";
    case DnsSdError::noMemory:
      words = "the daemon ran out of memory";
      break;
    case DnsSdError::badParam:
      words = "the daemon refused the name or address";
      break;
    case DnsSdError::badState:
      words = "the daemon connection is in the wrong state";
      break;
    case DnsSdError::nameConflict:
      words = "the name is taken on this network";
      break;
    case DnsSdError::timeout:
      words = "the daemon did not answer in time";
      break;
    case DnsSdError::policyDenied:
    case DnsSdError::notPermitted:
      words = "access denied";
      break;
    default:
      break;
  }
  return std::string(words) + " (error " + std::to_string(code) + ")";
}

}  // namespace

// The monitor's callback hops to the main queue before it touches the model. It holds the model
// weakly, so the monitor, which the model itself keeps, cannot keep the model alive.
void AppModel::startLinkMonitor() {
  std::weak_ptr<AppModel> weak = weak_from_this();
  std::shared_ptr<SerialQueue> main = environment_.main;
  linkMonitor_.set(LinkMonitor::create(environment_.pathMonitor, [weak, main](bool wired) {
    main->async([weak, wired] {
      auto self = weak.lock();
      if (!self) return;
      self->isWired_.set(wired);
      self->logger_.notice("network path is now %{public}s", wired ? "wired" : "Wi-Fi");
    });
  }));
  // Seeds the field with the present state, so readers need not wait for the first path change.
  isWired_.set(linkMonitor()->isWired());
}

std::optional<std::string> AppModel::preferredAddress() const {
  // Before startLinkMonitor() has run there is no default route to prefer, and the choice rests on
  // the interface list alone.
  const std::optional<std::string> defaultRoute =
      linkMonitor() ? linkMonitor()->preferredInterface() : std::nullopt;
  return LocalAddresses::preferred(environment_.interfaces(), defaultRoute);
}

void AppModel::refreshPresence() {
  // Acts only once the server has a URL, and then on every fifth tick. The count cannot move on
  // during a source listing, because tick() lets its successor be scheduled only after this has
  // run.
  if (!serverURL() || tickCount_ % 5 != 0) return;

  const std::optional<std::string> address = preferredAddress();
  serverURL_.set(LocalAddresses::url(address.value_or("localhost"), boundPort()));

  // The last argument is true on every thirtieth tick. Since 30 is a multiple of 5 it always
  // passes the gate above: ticks 5 to 25 send false, tick 30 sends true.
  const NamePublisher::TickAction action = NamePublisher::tickAction(
      !config().hostname.empty(), lastHost(), address, nameURL().has_value(),
      nameError().has_value(), tickCount_ % 30 == 0);
  switch (action.kind) {
    case NamePublisher::TickAction::Kind::update: {
      lastHost_.set(action.address);
      // This case dereferences the address, so tickAction() must supply one whenever it chooses
      // update.
      auto updated = namePublisher_->update(*action.address);
      if (!updated) {
        logger_.error("mDNS update to %{public}s failed: %{public}s", *action.address,
                      updated.error().description());
        // A failed update falls back to a full publish for the same address, which also clears
        // nameURL until the daemon confirms the name.
        publishName(action.address);
      }
      break;
    }
    case NamePublisher::TickAction::Kind::publish:
      publishName(action.address);
      break;
    case NamePublisher::TickAction::Kind::none:
      break;
  }
}

void AppModel::publishName(const std::optional<std::string>& address) {
  const std::string host = config().hostname;
  // Recorded even when no hostname is configured or publishing fails, because refreshPresence()
  // hands it to tickAction() as the last address tried.
  lastHost_.set(address);
  if (host.empty()) return;
  // Until nameStateDidChange() reports the name as registered, uploadURL() and helpURL() fall back
  // to the numeric server URL.
  nameURL_.set(std::nullopt);
  if (!address) {
    namePublisher_->stop();
    nameError_.set("No network address to publish " + host + ".local for");
    return;
  }

  std::weak_ptr<AppModel> weak = weak_from_this();
  std::shared_ptr<SerialQueue> main = environment_.main;
  // Installed before publish(), so that a state reported during that call already has a receiver.
  // The handler runs on the main queue and does nothing once the model is gone.
  namePublisher_->setOnState([weak, main](const NamePublisher::State& state) {
    main->async([weak, state] {
      if (auto self = weak.lock()) self->nameStateDidChange(state);
    });
  });
  auto published = namePublisher_->publish(host, *address);
  if (published) return;  // nameError keeps its value until the verdict arrives

  const NamePublisherError& error = published.error();
  // The code is compared only for daemon errors; other kinds are described by their own text.
  if (error.kind == NamePublisherError::Kind::daemon && isPrivacyRefusal(error.code)) {
    nameError_.set(deniedText(host));
    logger_.error("publish %{public}s.local refused by Local Network privacy: %d", host,
                  error.code);
    return;
  }
  if (error.kind == NamePublisherError::Kind::daemon &&
      error.code == DnsSdError::serviceNotRunning) {
    nameError_.set(notRunningText(host));
  } else {
    nameError_.set("Couldn't publish " + host + ".local: " + error.description());
  }
  logger_.error("publish %{public}s.local failed: %{public}s", host,
                error.kind == NamePublisherError::Kind::daemon ? reasonText(error.code)
                                                               : error.description());
}

void AppModel::nameStateDidChange(const NamePublisher::State& state) {
  const std::string host = config().hostname;
  using Kind = NamePublisher::State::Kind;
  if (state.kind == Kind::registered) {
    nameURL_.set(LocalAddresses::url(host + ".local", boundPort()));
    nameError_.set(std::nullopt);
    logger_.notice("%{public}s.local registered", host);
    return;
  }
  // Every state except registered withdraws the .local URL, so participants are not given a name
  // that does not resolve to this server.
  nameURL_.set(std::nullopt);
  switch (state.kind) {
    case Kind::conflict:
      nameError_.set(host +
                     ".local is taken on this network; set \"hostname\" in config.json to use "
                     "another name");
      logger_.error("%{public}s.local name conflict", host);
      break;
    case Kind::denied:
      nameError_.set(deniedText(host));
      logger_.error("%{public}s.local refused by Local Network privacy", host);
      break;
    case Kind::failed:
      nameError_.set(state.code == DnsSdError::serviceNotRunning
                         ? notRunningText(host)
                         : "Couldn't publish " + host + ".local (error " +
                               std::to_string(state.code) + ")");
      logger_.error("%{public}s.local registration failed: %{public}s", host,
                    reasonText(state.code));
      break;
    case Kind::registered:
      break;
  }
}

}  // namespace vantorel
