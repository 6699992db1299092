// The part of YAML that slskd.yml uses: nested maps by indentation, "- " lists, plain and quoted
// scalars, comments. Keys are folded the way slskd folds them (lower case, '_' and '-' dropped), and
// every scalar stays text, as slskd reads them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace standin {

// The document as JSON (objects, arrays, strings), or the reason it could not be read.
std::optional<nlohmann::json> parse_yaml(const std::string& text, std::string& error);

// slskd's reading of a scalar: "~", "null" (any case) and the empty text are unset.
bool yaml_unset(const nlohmann::json* v);

}  // namespace standin
