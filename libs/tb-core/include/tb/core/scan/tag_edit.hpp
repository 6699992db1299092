// What an edit of one file's tags really changes. The tag editor's page may send every field at the
// value it loaded; writing such a field back would replace all its items with one ("3/12" would become
// "3", "1999-05-01" "1999", two artists one), so a field that already reads as sent is left out.
#pragma once

#include "tb/core/scan/metadata.hpp"
#include "tb/core/scan/tag_writer.hpp"

namespace tb::scan {

// The fields of `sent` whose value differs from what the reader gives for the file now (`now`).
TagWriteFields changed_fields(const TagWriteFields& sent, const TrackMetadata& now);

}  // namespace tb::scan
