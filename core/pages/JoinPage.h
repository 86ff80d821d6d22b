// The join page at "/join": what the presenter puts on a projector or a second screen so the
// room can join, by typing an address or by scanning a QR code with a phone.
//
// It shows the brand header, "Open this address" with the numeric address in large type, the
// ".local" address below it when a name is published, the access code when it is given, and a
// QR code of the numeric address (carrying the code as "?code=" when there is one, so a scan
// joins at once). The server gives the code only for requests from this machine. No script; it
// loads nothing but the brand files from its own server.
//
// Pure function of its arguments; safe to call from any thread.
#pragma once

#include <optional>
#include <string>

#include "core/config/BrandConfig.h"

namespace vantorel::JoinPage {

struct Addresses {
  // The numeric address viewers can always reach ("http://192.168.1.20:8080/").
  std::string serverURL;
  // The published ".local" address, when the name is registered.
  std::optional<std::string> nameURL;
  // The room's access code, when it has one.
  std::optional<std::string> accessCode;
};

// What the QR code holds: serverURL, followed by "?code=" and the code when there is one.
[[nodiscard]] std::string joinAddress(const Addresses& addresses);

// The complete document. Every text is escaped.
[[nodiscard]] std::string html(const std::optional<BrandConfig>& brand, const Addresses& addresses);

}  // namespace vantorel::JoinPage
