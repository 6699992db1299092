// Shows a file selected in the user's file manager.
#pragma once

#include <string>

#include "tb/base/result.hpp"

namespace tb::shell {

// Asks the file manager over D-Bus (org.freedesktop.FileManager1.ShowItems with the file's file:// URI,
// bounded wait); when no file manager answers, opens the parent folder with its default handler. The
// path is never handed to a shell or parsed as arguments, and need not exist. Fails with "opening <folder
// uri>" over the default handler's error.
Status reveal_in_file_manager(const std::string& path);

}  // namespace tb::shell
