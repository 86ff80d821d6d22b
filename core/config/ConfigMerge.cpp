/*
 * Lays the user's settings over the vendor's in a copy, leaving both inputs untouched.
 */
#include "core/config/ConfigMerge.h"

namespace vantorel::ConfigMerge {

nlohmann::json merge(const nlohmann::json& bundled, const nlohmann::json& user) {
  nlohmann::json result = bundled.is_object() ? bundled : nlohmann::json::object();
  if (!user.is_object()) return result;
  for (const auto& [key, value] : user.items()) {
    // contains() comes first because operator[] on a missing key would insert a null "brand" into
    // the result.
    if (key == "brand" && value.is_object() && result.contains("brand") &&
        result["brand"].is_object()) {
      for (const auto& [brandKey, brandValue] : value.items())
        result["brand"][brandKey] = brandValue;
    } else {
      result[key] = value;
    }
  }
  return result;
}

}  // namespace vantorel::ConfigMerge
