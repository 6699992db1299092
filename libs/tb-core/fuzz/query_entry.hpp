// The checks run on one advanced-search line or one stored rule text, shared by the libFuzzer target and the
// corpus replay.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tb::fuzz {

// Compiles the line and runs it on a small migrated library. Aborts (so the fuzzer reports the input)
// when the statement text holds anything but fixed text and placeholders, when a value would be left
// unbound, or when SQLite refuses the statement.
void advanced_search_one(const uint8_t* data, size_t size);

// Reads the bytes as stored smart-playlist rules; when they read, compiles and runs them with the
// same checks.
void smart_rules_one(const uint8_t* data, size_t size);

}  // namespace tb::fuzz
