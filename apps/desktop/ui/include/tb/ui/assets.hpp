// The interface's files, built into the program: the Vite output of apps/desktop/ui compressed with Brotli
// at build time, and the window icon decoded from icons/32x32.png. Both tables are constant data; the
// functions never fail and may be called from any thread.
#pragma once

#include <span>

#include "tb/shell/shell.hpp"

namespace tb::ui {

// Every file of the built interface under its absolute path ("/index.html", "/assets/index-<hash>.js"),
// with the content type of its extension. Sorted by path.
std::span<const tb::shell::EmbeddedAsset> embedded_assets() noexcept;

// The 32x32 window icon as raw RGBA, 8 bits a channel, rows top to bottom: exactly 4096 bytes.
std::span<const unsigned char> window_icon_rgba() noexcept;

}  // namespace tb::ui
