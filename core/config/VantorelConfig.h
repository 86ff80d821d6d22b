// The settings record, read once at start-up from the vendor profile and the user's file.
//
// VantorelConfig::load merges the vendor profile ("Profile/config.json" in the resources folder)
// under the user's file ("Vantorel/config.json" in the application-support folder) key by key,
// decodes the merged object, clamps the numbers, checks the host name and the brand colour, and
// always returns a usable record together with at most one error describing what was wrong.
// Nothing writes either file.
//
// Thread-safety: plain values; load() touches no shared state (it only logs) and may run anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/config/BrandConfig.h"

namespace vantorel {

// A setting that was present but unusable and has been replaced. Equal when the case and the
// carried value are equal.
class VantorelConfigError {
 public:
  enum class Kind { invalidHostname, invalidBrandColor };

  static VantorelConfigError invalidHostname(std::string value) {
    return {Kind::invalidHostname, std::move(value)};
  }
  static VantorelConfigError invalidBrandColor(std::string value) {
    return {Kind::invalidBrandColor, std::move(value)};
  }

  Kind kind() const { return kind_; }
  // The offending string as decoded (the host name already lowercased).
  const std::string& value() const { return value_; }

  // hostname "<value>" must be 1-63 letters, digits, or hyphens (no dots); using "vantorel"
  // brand.color "<value>" must be #rrggbb; ignoring it
  std::string description() const;

  bool operator==(const VantorelConfigError&) const = default;

 private:
  VantorelConfigError(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::string value_;
};

// A file that could not be used as a whole: unreadable, not JSON, not a JSON object, or a merged
// object that does not decode into the record.
struct ConfigFileError {
  enum class Kind { unreadable, notJSON, notAnObject, undecodable };

  Kind kind;
  // The complete text: for notAnObject "<file name> is valid JSON but not an object"; otherwise the
  // reader's, parser's or decoder's message.
  std::string text;

  const std::string& description() const { return text; }
  bool operator==(const ConfigFileError&) const = default;
};

// The one error load() may return.
using ConfigError = std::variant<VantorelConfigError, ConfigFileError>;

// The error's description, whichever its type.
std::string describe(const ConfigError& error);

struct LoadedConfig;

struct VantorelConfig {
  static constexpr std::string_view defaultHostname = "vantorel";
  // The access-code setting that asks for a new random 6-digit code at every launch.
  static constexpr std::string_view automaticAccessCode = "auto";

  // The port listened on when none is configured; 8080 to 8089 are tried when it can't be had.
  static constexpr std::uint16_t defaultPort = 80;

  // Fields in declaration order; each JSON key is the field's name.
  std::optional<std::uint16_t> port;      // none: defaultPort (with its fallbacks); not clamped
  std::int64_t fps = 20;                  // 1 to 60
  double jpegQuality = 0.92;              // 0.1 to 1.0
  double scale = 2.0;                     // 1.0 to 2.0
  double motionQuality = 0.7;             // 0.1 to 1.0
  double budgetMbps = 300;                // 10 to 10000
  std::optional<std::int64_t> motionFPS;  // 1 to 60 when present; absent stays absent
  std::string hostname{defaultHostname};  // lowercased; empty turns the published name off
  std::optional<BrandConfig> brand;       // colour checked by load()
  // The room's access code: absent means none; "auto" a new random code at every launch; else
  // 4 to 12 ASCII letters or digits. load() turns any other value into "auto" (and logs it), so a
  // mistyped code never leaves the room open.
  std::optional<std::string> accessCode;

  // Compares every field (the brand block field by field).
  bool operator==(const VantorelConfig&) const = default;

  // A fixed access code: 4 to 12 ASCII letters or digits.
  [[nodiscard]] static bool isValidAccessCode(std::string_view code);

  // A copy with each number forced into its range (max with the lower bound, then min with the
  // upper bound). port, hostname and brand are copied unchanged.
  [[nodiscard]] VantorelConfig clamped() const;

  // The user's file: the application-support folder ($XDG_CONFIG_HOME, else ~/.config) followed
  // by "Vantorel/config.json".
  [[nodiscard]] static std::filesystem::path defaultPath();

  // Loads the record from the user's file `from` over the vendor profile "config.json" inside
  // `bundledProfile` (none: no profile). Missing files are not errors. When several things are
  // wrong the first of: profile error, user-file error, decode error, host name, colour is
  // returned. A configuration error never opens a room: when the merged object has an
  // "accessCode" member, or a file that cannot be read as an object names "accessCode" in its
  // text, the record keeps a code (the configured one if valid, else "auto"), even when
  // everything else falls back to the defaults. Logs (category "config"): a broken profile, an
  // undecodable merge, and at info level a loaded profile.
  [[nodiscard]] static LoadedConfig load(
      const std::filesystem::path& from,
      const std::optional<std::filesystem::path>& bundledProfile);
};

// What load() returns: the record to use and, at most, one error to log.
struct LoadedConfig {
  VantorelConfig config;
  std::optional<ConfigError> error;
};

}  // namespace vantorel
