// Which ports the coordinator's server tries, and the menu's texts for the outcome.
//
// A configured port is tried alone. Without one the server tries 80 and, while a port is not
// available to it (EACCES once the privileged helper has been tried, or EADDRINUSE), 8080 to 8089
// in turn, so that sharing works at once on a machine where 80 can't be had; the menu then says
// which port is used. A failure that ends the start names its fix: the "port" key in the
// configuration file, or the help page.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/http/StreamServerError.h"

namespace vantorel::ServerPorts {

// The ports to try, in order: `configured` alone, else 80 then 8080 to 8089.
[[nodiscard]] std::vector<std::uint16_t> candidates(std::optional<std::uint16_t> configured);

// Whether a failed start on one candidate moves on to the next: the port is refused to this
// user (EACCES) or held by another program (EADDRINUSE).
[[nodiscard]] bool isUnavailable(const StreamServerError& error);

// The menu's second line once the server listens on a fallback: "Port 80 is not available;
// using 8080".
[[nodiscard]] std::string fallbackNotice(std::uint16_t wanted, std::uint16_t used);

// The server line when the start failed on `port` with `error`: "Can't listen on port 80:
// permission denied. Set "port": 8080 in ~/.config/Vantorel/config.json, or see Vantorel Help."
// The suggested port is 8080 (8081 when `port` is 8080). `configFile` is shown with the home
// folder `home` as "~".
[[nodiscard]] std::string failureText(std::uint16_t port, const StreamServerError& error,
                                      const std::filesystem::path& configFile,
                                      const std::filesystem::path& home);

// The server line when 80 and every fallback were unavailable, `error` being 80's: "Can't listen
// on port 80: permission denied, and ports 8080 to 8089 are in use. Set "port" to a free port in
// ~/.config/Vantorel/config.json, or see Vantorel Help."
[[nodiscard]] std::string exhaustedText(const StreamServerError& error,
                                        const std::filesystem::path& configFile,
                                        const std::filesystem::path& home);

// `path` with a leading `home` folder written as "~" ("~/.config/Vantorel/config.json").
[[nodiscard]] std::string shownPath(const std::filesystem::path& path,
                                    const std::filesystem::path& home);

}  // namespace vantorel::ServerPorts
