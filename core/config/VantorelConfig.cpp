/*
 * Builds the settings record from two JSON files. load() reads each into a ReadObject, makes the
 * vendor's relative brand paths absolute, merges the two, takes the access code out separately,
 * decodes the rest, clamps the numbers and finally checks host name and colour. Problems travel as
 * values rather than exceptions: readers and decoders return an error text, and load() keeps the
 * first one as its notice. The access code is settled before decoding, so a decode error cannot
 * lose it.
 */
#include "core/config/VantorelConfig.h"

#include <fcntl.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/config/ConfigMerge.h"
#include "core/support/Logger.h"
#include "core/support/UserFolders.h"

namespace vantorel {

namespace fs = std::filesystem;
using nlohmann::json;

std::string VantorelConfigError::description() const {
  switch (kind_) {
    case Kind::invalidHostname:
      return "hostname \"" + value_ +
             "\" must be 1-63 letters, digits, or hyphens (no dots); using \"vantorel\"";
    case Kind::invalidBrandColor:
      return "brand.color \"" + value_ + "\" must be #rrggbb; ignoring it";
  }
  return {};
}

// The string is built inside the visitor because one alternative returns a value and the other a
// reference; a visitor must have a single return type.
std::string describe(const ConfigError& error) {
  return std::visit([](const auto& e) { return std::string(e.description()); }, error);
}

namespace {

// The logger is created on first use, and the language makes that initialisation safe across
// threads.
const Logger& configLog() {
  static const Logger logger("config");
  return logger;
}

// The result of reading one file. When error is set, object is empty, so load() can merge it
// without a special case.
struct ReadObject {
  json object = json::object();
  std::optional<ConfigFileError> error;
  // The file could not be used but its text names an access code: the room must stay closed.
  bool mentionsAccessCode = false;
};

ConfigFileError fileError(ConfigFileError::Kind kind, std::string text) {
  return ConfigFileError{kind, std::move(text)};
}

// The whole file, or the system's reason it could not be read.
std::expected<std::string, std::string> readWholeFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string text;
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing was lost, so it is simply
      // tried again.
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the reason for the failed read is kept first.
      const int saved = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(saved)));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// A missing file is an empty object and no error; anything unusable is an empty object and the
// reason.
ReadObject readJSONObject(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  const std::string name = path.filename().string();
  auto text = readWholeFile(path);
  if (!text) {
    return {json::object(), fileError(ConfigFileError::Kind::unreadable,
                                      name + " could not be read: " + text.error())};
  }
  // Searched in the raw text because a file that fails to parse has no keys to look up. A match
  // inside a value or a nested object counts too, which can only lead to a code being required,
  // never to one being dropped.
  const bool mentionsAccessCode = text->find("accessCode") != std::string::npos;
  json value;
  try {
    value = json::parse(*text);
  } catch (const json::exception& e) {
    std::string message = e.what();
    if (auto end = message.find("] ");
        message.starts_with("[json.exception") && end != std::string::npos) {
      message.erase(0, end + 2);
    }
    return {json::object(),
            fileError(ConfigFileError::Kind::notJSON, name + " is not valid JSON: " + message),
            mentionsAccessCode};
  }
  // The parser accepts a bare scalar such as 42 at the top level, but here it is reported as
  // notJSON. An array passes this test and gets notAnObject below.
  if (!value.is_object() && !value.is_array()) {
    return {json::object(),
            fileError(ConfigFileError::Kind::notJSON,
                      name + " is not valid JSON: the top-level value is not an object or array"),
            mentionsAccessCode};
  }
  if (!value.is_object()) {
    return {
        json::object(),
        fileError(ConfigFileError::Kind::notAnObject, name + " is valid JSON but not an object"),
        mentionsAccessCode};
  }
  // mentionsAccessCode stays false here: the object is usable, so accessCodeSetting() finds the
  // key in the merged result instead.
  return {std::move(value), std::nullopt};
}

// The vendor profile's brand "image" and "font" made absolute against its folder.
json resolvingBrandPaths(json object, const fs::path& folder) {
  if (!object.contains("brand") || !object["brand"].is_object()) return object;
  json& brand = object["brand"];
  for (const char* key : {"image", "font"}) {
    // A value of another type is left in place, so that decode() reports it with its key.
    if (!brand.contains(key) || !brand[key].is_string()) continue;
    const std::string value = brand[key].get<std::string>();
    // Absolute paths need no folder, and a leading "~" is expanded later by expandingPaths().
    // Joining either kind to the folder would be wrong or would hide the "~".
    if (value.starts_with('/') || value.starts_with('~')) continue;
    // With the folder /opt/app/Profile, "logo.png" becomes /opt/app/Profile/logo.png.
    brand[key] = (folder / value).string();
  }
  return object;
}

ReadObject readBundledProfile(const std::optional<fs::path>& folder) {
  if (!folder) return {};
  const fs::path file = *folder / "config.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  ReadObject read = readJSONObject(file);
  if (read.error) {
    configLog().error("bundled profile at %{public}s ignored: %{public}s", file.string(),
                      read.error->text);
    // The whole ReadObject is returned, not just its error, because load() still needs
    // mentionsAccessCode.
    return read;
  }
  // Must happen before the merge: afterwards a vendor path can't be told from a user path, and the
  // user's relative paths would be tied to the profile folder.
  read.object = resolvingBrandPaths(std::move(read.object), *folder);
  return read;
}

// ---- Decoding the merged object into the record.

using Decoded = std::expected<void, std::string>;

const char* typeName(const json& value) { return value.type_name(); }

// Looks up an optional integer. A missing key or null gives an empty optional inside a successful
// result, while a wrong type or an out-of-range number gives the error text, so callers test the
// expected first and the optional second.
std::expected<std::optional<std::int64_t>, std::string> decodeInteger(const json& object,
                                                                      const char* key,
                                                                      std::int64_t min,
                                                                      std::int64_t max) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  const json& value = *it;
  const std::string prefix = std::string(key) + ": ";
  // Tested before is_number_integer(), which is true for unsigned values as well. Only the upper
  // bound is compared, which is enough because the callers pass a min of 0 or below; max must not
  // be negative, or the cast would turn it into a huge limit.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n);
    return std::unexpected(prefix + "the number " + value.dump() + " does not fit");
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= min && n <= max) return n;
    return std::unexpected(prefix + "the number " + value.dump() + " does not fit");
  }
  if (value.is_number_float()) {
    // Whole floats are accepted: 30.0 gives 30, while 30.5 fails the trunc test. The range tests
    // come before the casts, since converting a double outside the int64 range is undefined
    // behaviour.
    const double d = value.get<double>();
    // 2^63 is the first double above the int64 range.
    if (std::isfinite(d) && d == std::trunc(d) && d >= static_cast<double>(min) &&
        d < 9223372036854775808.0 && static_cast<std::int64_t>(d) <= max) {
      return static_cast<std::int64_t>(d);
    }
    return std::unexpected(prefix + "the number " + value.dump() + " does not fit");
  }
  return std::unexpected(prefix + "expected a number but found " + typeName(value));
}

// Takes integers as well as floats, so "scale": 2 works. Ranges are left to clamped().
std::expected<std::optional<double>, std::string> decodeDouble(const json& object,
                                                               const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) {
    return std::unexpected(std::string(key) + ": expected a number but found " + typeName(*it));
  }
  return it->get<double>();
}

// `where` is put before the key in the error text, so a bad brand name reads "brand.name: expected
// a string but found number".
std::expected<std::optional<std::string>, std::string> decodeString(const json& object,
                                                                    const char* key,
                                                                    const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    return std::unexpected(where + key + ": expected a string but found " + typeName(*it));
  }
  return it->get<std::string>();
}

// Unicode lowercasing, independent of the user's locale.
std::string lowercased(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// A usable access code setting as it stands; anything else (another type too) stands for "auto",
// never for "no code", and is logged.
std::string checkedAccessCode(const json& value) {
  // A code written without quotes, such as 123456, is a JSON number and therefore ends up as
  // "auto".
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    if (text == VantorelConfig::automaticAccessCode || VantorelConfig::isValidAccessCode(text)) {
      return text;
    }
  }
  configLog().error(
      "accessCode %{public}s is not 4 to 12 letters or digits; using a random code instead",
      value.dump());
  return std::string(VantorelConfig::automaticAccessCode);
}

// Starts from the record's defaults and overwrites only the keys that are present and not null.
// The first bad value ends decoding and the partly filled record is dropped. accessCode is not
// read here; load() sets it from accessCodeSetting().
std::expected<VantorelConfig, std::string> decode(const json& object) {
  VantorelConfig config;
  constexpr auto kInt64Min = std::numeric_limits<std::int64_t>::min();
  constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();

  // The limits make the cast to 16 bits lossless: 65535 passes, while 65536 is an error instead of
  // wrapping to 0. Port is the one number checked here, since clamped() leaves it alone.
  auto port = decodeInteger(object, "port", 0, 65535);
  if (!port) return std::unexpected(port.error());
  if (*port) config.port = static_cast<std::uint16_t>(**port);

  // The full int64 range is allowed because clamped() corrects the number later: 500 becomes 60
  // rather than an error that would discard the other settings.
  auto fps = decodeInteger(object, "fps", kInt64Min, kInt64Max);
  if (!fps) return std::unexpected(fps.error());
  if (*fps) config.fps = **fps;

  // Pairs a JSON key with a pointer to the member it fills, so one loop serves the four fields. A
  // new double setting needs an entry here and a range in clamped().
  struct DoubleField {
    const char* key;
    double VantorelConfig::*field;
  };
  for (const DoubleField& field : {DoubleField{"jpegQuality", &VantorelConfig::jpegQuality},
                                   DoubleField{"scale", &VantorelConfig::scale},
                                   DoubleField{"motionQuality", &VantorelConfig::motionQuality},
                                   DoubleField{"budgetMbps", &VantorelConfig::budgetMbps}}) {
    auto value = decodeDouble(object, field.key);
    if (!value) return std::unexpected(value.error());
    if (*value) config.*field.field = **value;
  }

  auto motionFPS = decodeInteger(object, "motionFps", kInt64Min, kInt64Max);
  if (!motionFPS) return std::unexpected(motionFPS.error());
  // Assigned even when empty, because an absent motion rate has no default and must stay absent.
  config.motionFPS = *motionFPS;

  auto hostname = decodeString(object, "hostname", "");
  if (!hostname) return std::unexpected(hostname.error());
  // A missing or null host name takes the default, but an empty string is kept, since it has a
  // meaning of its own. Lowercasing happens before load() validates, so "Studio" is stored as
  // "studio".
  config.hostname = lowercased(hostname->value_or(std::string(VantorelConfig::defaultHostname)));

  if (auto it = object.find("brand"); it != object.end() && !it->is_null()) {
    if (!it->is_object()) {
      // A brand of the wrong type fails the whole decode, not just the brand block.
      return std::unexpected("brand: expected an object but found " + std::string(typeName(*it)));
    }
    BrandConfig brand;
    struct BrandField {
      const char* key;
      std::optional<std::string> BrandConfig::*field;
    };
    for (const BrandField& field :
         {BrandField{"name", &BrandConfig::name}, BrandField{"waiting", &BrandConfig::waiting},
          BrandField{"disconnected", &BrandConfig::disconnected},
          BrandField{"image", &BrandConfig::image}, BrandField{"font", &BrandConfig::font},
          BrandField{"color", &BrandConfig::color}}) {
      auto value = decodeString(*it, field.key, "brand.");
      if (!value) return std::unexpected(value.error());
      brand.*field.field = std::move(*value);
    }
    // Expands the user's "~" paths as well as any the vendor profile kept. Relative user paths
    // stay as they are.
    config.brand = brand.expandingPaths();
  }
  return config;
}

// The access code setting: the merged object's as checkedAccessCode leaves it, else "auto" when
// `mentionsAccessCode` (a file that named one could not be read as an object), else none. Read
// apart from the other keys so that no error elsewhere can open the room.
std::optional<std::string> accessCodeSetting(const json& merged, bool mentionsAccessCode) {
  // A null member is treated like a missing one, so a user can switch off the vendor's code with
  // "accessCode": null, unless a file that could not be used mentions one.
  if (auto it = merged.find("accessCode"); it != merged.end() && !it->is_null()) {
    return checkedAccessCode(*it);
  }
  if (mentionsAccessCode) return std::string(VantorelConfig::automaticAccessCode);
  return std::nullopt;
}

// Accepts one host name label of 1 to 63 ASCII characters. Letters that lowercasing leaves outside
// ASCII fail here, as do dots and a hyphen at either end.
bool isValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

// Length is counted in bytes, which equals characters here because only ASCII passes. The explicit
// ranges keep the result independent of the C locale. Note that "auto" itself has a valid form, so
// it can't serve as a fixed code.
bool VantorelConfig::isValidAccessCode(std::string_view code) {
  if (code.size() < 4 || code.size() > 12) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

VantorelConfig VantorelConfig::clamped() const {
  VantorelConfig copy = *this;
  copy.fps = std::min<std::int64_t>(std::max<std::int64_t>(fps, 1), 60);
  copy.jpegQuality = std::min(std::max(jpegQuality, 0.1), 1.0);
  copy.scale = std::min(std::max(scale, 1.0), 2.0);
  copy.motionQuality = std::min(std::max(motionQuality, 0.1), 1.0);
  copy.budgetMbps = std::min(std::max(budgetMbps, 10.0), 10000.0);
  if (motionFPS) copy.motionFPS = std::min<std::int64_t>(std::max<std::int64_t>(*motionFPS, 1), 60);
  return copy;
}

fs::path VantorelConfig::defaultPath() {
  return applicationSupportFolder() / "Vantorel" / "config.json";
}

LoadedConfig VantorelConfig::load(const fs::path& from,
                                  const std::optional<fs::path>& bundledProfile) {
  ReadObject vendor = readBundledProfile(bundledProfile);
  ReadObject user = readJSONObject(from);
  const json merged = ConfigMerge::merge(vendor.object, user.object);

  std::optional<ConfigError> notice;
  // The vendor's error wins when both files are broken. The user's is then not returned, though
  // both files still count as empty objects in the merge.
  if (vendor.error) {
    notice = *vendor.error;
  } else if (user.error) {
    notice = *user.error;
  }

  // Taken from the merged object before decode(), so both the failure path and the normal path
  // below can put it into the record.
  std::optional<std::string> accessCode =
      accessCodeSetting(merged, vendor.mentionsAccessCode || user.mentionsAccessCode);
  auto decoded = decode(merged);
  if (!decoded) {
    configLog().error("merged config could not be decoded: %{public}s", decoded.error());
    // An earlier file error is kept, as it comes first in the order of reporting; the decode error
    // is then only in the log.
    if (!notice) notice = ConfigFileError{ConfigFileError::Kind::undecodable, decoded.error()};
    // Everything but the access code returns to its default, including settings that were valid.
    // These defaults already lie within the ranges, so clamped() is not needed.
    VantorelConfig defaults;
    defaults.accessCode = std::move(accessCode);
    return {std::move(defaults), notice};
  }
  decoded->accessCode = std::move(accessCode);

  VantorelConfig config = decoded->clamped();

  // An empty name skips the check because it means that no name is published, not that the name is
  // wrong.
  if (!config.hostname.empty() && !isValidLabel(config.hostname)) {
    std::string remembered = std::move(config.hostname);
    config.hostname = std::string(defaultHostname);
    // The name is replaced whether or not a notice already exists; only the report is limited to
    // the first problem.
    if (!notice) notice = VantorelConfigError::invalidHostname(std::move(remembered));
    return {std::move(config), notice};
  }

  if (config.brand && config.brand->color && !BrandConfig::isValidColor(*config.brand->color)) {
    std::string color = std::move(*config.brand->color);
    // Only the colour is dropped, and the rest of the brand block stays in use.
    config.brand->color.reset();
    if (!notice) notice = VantorelConfigError::invalidBrandColor(std::move(color));
    return {std::move(config), notice};
  }

  // A missing or broken profile leaves an empty object, so the line is logged only when the
  // profile supplied at least one key.
  if (!vendor.object.empty()) {
    configLog().info("loaded bundled profile hostname=%{public}s", config.hostname);
  }
  return {std::move(config), notice};
}

}  // namespace vantorel
