// AppModel: the room's access code and the join page.
#include <string>

#include "Vantorel/AppModel.h"

namespace vantorel {

// Reads the configuration, so construct() calls it only after config_ is set. The observer runs
// when either address changes and replaces the whole record under its guard, so server threads get
// both addresses and the code together.
void AppModel::setUpAccess() {
  accessGate_ = AccessGate::make(config_.get().accessCode);
  joinAddressesToken_ = changes_.addObserver([this](std::string_view field) {
    if (field != "serverURL" && field != "nameURL") return;
    joinAddresses_->set(JoinPage::Addresses{
        serverURL_.get().value_or(""), nameURL_.get(),
        accessGate_ ? std::optional<std::string>(accessGate_->code()) : std::nullopt});
  });
}

std::optional<std::string> AppModel::accessCodeLine() const {
  if (!accessGate_) return std::nullopt;
  return "Access code: " + accessGate_->code();
}

std::optional<std::string> AppModel::codeURL() const {
  if (!accessGate_ || !serverURL_.get()) return std::nullopt;
  // The name slot stays empty, so the link is built on serverURL even when nameURL is known.
  return JoinPage::joinAddress({*serverURL_.get(), std::nullopt, accessGate_->code()});
}

std::optional<std::string> AppModel::joinPageURL() const {
  if (!server_.get() || !serverURL_.get()) return std::nullopt;
  return LocalAddresses::url("localhost", boundPort_.get()) + "join";
}

}  // namespace vantorel
