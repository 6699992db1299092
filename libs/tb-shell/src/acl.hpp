// The permission table for shell commands ("plugin:<plugin>|<command>"): which of them the main window's
// pages of the app origin may call. Application commands are not in it and are always open.
#pragma once

#include <span>
#include <string_view>

namespace tb::shell::acl {

struct Grant {
  std::string_view key;      // "core:event", "dialog", ...
  std::string_view command;  // "listen"
};

// Every granted command (97), resolved from the default sets.
std::span<const Grant> grants() noexcept;

// Splits "plugin:<plugin>|<command>"; false when the name has not that form.
bool split(std::string_view name, std::string_view& plugin, std::string_view& command) noexcept;

// True when the window `label` may call the shell command `name` ("plugin:event|listen").
bool allowed(std::string_view label, std::string_view name) noexcept;

// The name of the opener's URL patterns check: "mailto:*", "tel:*", "http://*", "https://*".
bool url_allowed(std::string_view url) noexcept;

}  // namespace tb::shell::acl
