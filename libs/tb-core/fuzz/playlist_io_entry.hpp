// The checks run on one input to the playlist file readers, shared by the libFuzzer targets and the
// replay.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tb::fuzz {

// The input as an M3U file: its entries, their resolved paths, the playlist name of a file of that name,
// and the export line of a track titled with it. Aborts when a promise breaks: an entry that is blank,
// a comment or holds a line feed; a resolved relative entry with "." or ".." left in it; an export of
// one track that is not exactly three LF-ended lines.
void m3u_one(const uint8_t* data, size_t size);

// The input as a property list and, when it reads, as a library file: the tree, the tracks and
// playlists taken from it and each location's path. Aborts on a tree deeper than the reader's limit, a
// built-in or smart playlist taken, or a path that is not UTF-8 or keeps its "file://".
void plist_one(const uint8_t* data, size_t size);

}  // namespace tb::fuzz
