/*
 * Builds the list of ports a server start tries and words the outcome. candidates sets the order,
 * isUnavailable tells whether a failed attempt may lead to the next port, and the text functions
 * report a fallback, a failure on one port or a list tried to its end. Both failure texts go
 * through reason and fix, so they name cause and remedy in the same form. Nothing is kept between
 * calls.
 */
#include "Vantorel/ServerPorts.h"

#include <cctype>

#include "core/config/VantorelConfig.h"

namespace vantorel::ServerPorts {

namespace {

constexpr std::uint16_t kFirstFallback = 8080;
constexpr std::uint16_t kLastFallback = 8089;

// The system's text with its first letter in lower case, to follow a colon mid-sentence.
std::string reason(const StreamServerError& error) {
  std::string text = error.description();
  // The cast matters: tolower is undefined for a negative char, other than EOF. An empty
  // description stays empty.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string fix(const std::string& setting, const std::filesystem::path& configFile,
                const std::filesystem::path& home) {
  return " Set " + setting + " in " + shownPath(configFile, home) + ", or see Vantorel Help.";
}

}  // namespace

std::vector<std::uint16_t> candidates(std::optional<std::uint16_t> configured) {
  // A configured 9000 gives {9000}, so a failure there has no next port.
  if (configured) return {*configured};
  std::vector<std::uint16_t> ports{VantorelConfig::defaultPort};
  for (std::uint16_t port = kFirstFallback; port <= kLastFallback; ++port) ports.push_back(port);
  return ports;
}

bool isUnavailable(const StreamServerError& error) {
  // The kind must match too: the same system error from another stage does not move on.
  return error.kind == StreamServerError::Kind::bindFailed &&
         (error.error == std::errc::permission_denied || error.error == std::errc::address_in_use);
}

std::string fallbackNotice(std::uint16_t wanted, std::uint16_t used) {
  return "Port " + std::to_string(wanted) + " is not available; using " + std::to_string(used);
}

std::string failureText(std::uint16_t port, const StreamServerError& error,
                        const std::filesystem::path& configFile,
                        const std::filesystem::path& home) {
  const std::uint16_t suggested = port == kFirstFallback ? kFirstFallback + 1 : kFirstFallback;
  return "Can't listen on port " + std::to_string(port) + ": " + reason(error) + "." +
         fix("\"port\": " + std::to_string(suggested), configFile, home);
}

std::string exhaustedText(const StreamServerError& error, const std::filesystem::path& configFile,
                          const std::filesystem::path& home) {
  return "Can't listen on port " + std::to_string(VantorelConfig::defaultPort) + ": " +
         reason(error) + ", and ports " + std::to_string(kFirstFallback) + " to " +
         std::to_string(kLastFallback) + " are in use." +
         fix("\"port\" to a free port", configFile, home);
}

std::string shownPath(const std::filesystem::path& path, const std::filesystem::path& home) {
  // Without its trailing slashes a home of "/" becomes empty, and the path is then shown whole.
  std::string folder = home.string();
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  const std::string text = path.string();
  // The added slash ends the match at a folder boundary: with home "/home/ann", "/home/anna/x"
  // stays whole, while "/home/ann/x" becomes "~/x".
  if (folder.empty() || !text.starts_with(folder + "/")) return text;
  return "~" + text.substr(folder.size());
}

}  // namespace vantorel::ServerPorts
