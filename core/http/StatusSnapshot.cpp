/*
 * Converts a status value to JSON text and back. Writing goes through an ordered document, so
 * members keep the order they are assigned in. Reading parses without exceptions and checks each
 * required member for presence and type, partly through helpers that give nothing on a mismatch,
 * so the caller receives a complete snapshot or none.
 */
#include "core/http/StatusSnapshot.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace vantorel {

namespace {

std::optional<std::int64_t> integerMember(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    // The parser stores non-negative integers as unsigned. 9223372036854775808 is one past the
    // signed maximum and would turn negative in the cast below, so it counts as no value.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  // A number written as 3.0 is parsed as floating point and ends here, as a string or null does.
  return std::nullopt;
}

std::optional<std::string> stringMember(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::string StatusSnapshot::toJSON() const {
  nlohmann::ordered_json document;
  document["sharing"] = sharing;
  document["viewers"] = viewers;
  if (source) document["source"] = *source;
  document["fps"] = fps;
  document["version"] = version;
  document["build"] = build;
  try {
    return document.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

std::optional<StatusSnapshot> StatusSnapshot::fromJSON(std::string_view json) {
  const nlohmann::json document = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  // Text that cannot be parsed yields a discarded value, which is not an object, so malformed JSON
  // leaves here too.
  if (!document.is_object()) return std::nullopt;

  StatusSnapshot snapshot;
  const auto sharing = document.find("sharing");
  if (sharing == document.end() || !sharing->is_boolean()) return std::nullopt;
  snapshot.sharing = sharing->get<bool>();

  const auto viewers = integerMember(document, "viewers");
  const auto fps = integerMember(document, "fps");
  auto version = stringMember(document, "version");
  auto build = stringMember(document, "build");
  if (!viewers || !fps || !version || !build) return std::nullopt;
  snapshot.viewers = *viewers;
  snapshot.fps = *fps;
  snapshot.version = std::move(*version);
  snapshot.build = std::move(*build);

  const auto source = document.find("source");
  if (source != document.end() && !source->is_null()) {
    if (!source->is_string()) return std::nullopt;
    snapshot.source = source->get<std::string>();
  }
  return snapshot;
}

}  // namespace vantorel
