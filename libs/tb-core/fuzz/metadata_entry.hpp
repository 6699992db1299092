// The checks run on one input to the metadata reader, shared by the libFuzzer target and the replay.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tb::fuzz {

// The first byte picks the file name's extension, the rest is the file's content, read from memory.
// Aborts when the reader breaks its promises: a JSON form without its 26 keys, a format text that does
// not belong to the extension, or an art MIME text without art.
void metadata_one(const uint8_t* data, size_t size);

}  // namespace tb::fuzz
