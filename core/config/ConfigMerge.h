// Merging the vendor profile's JSON object with the user's, key by key. Pure.
#pragma once

#include <nlohmann/json.hpp>

namespace vantorel::ConfigMerge {

// A copy of `bundled` with every member of `user` set over it. Only "brand" is merged one level
// deep, and only when both sides hold an object there: the user's brand members replace the
// vendor's of the same key and the vendor's others stay. Any other user value (null included)
// replaces the vendor's value whole, so "brand": null removes the vendor's branding and a brand
// member set to null removes that one member. Either argument that is not an object counts as {}.
[[nodiscard]] nlohmann::json merge(const nlohmann::json& bundled, const nlohmann::json& user);

}  // namespace vantorel::ConfigMerge
