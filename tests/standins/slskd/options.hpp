// The daemon's command line and slskd.yml, validated as the real daemon validates them.
#pragma once

#include <initializer_list>
#include <string>

#include "state.hpp"

namespace standin {

// The real daemon logs every start-up failure to standard output and returns from Main: exit code 0.
[[noreturn]] void startup_failure(const std::string& text);
std::string read_file(const std::string& path, bool& ok);
// The member at a path of keys, or null.
const json* at(const json& j, std::initializer_list<const char*> keys);
std::string text_at(const json& j, std::initializer_list<const char*> keys);
Options read_options(const json& y, const std::string& app_dir, int port_arg, bool no_https_arg,
                     bool no_auth_arg);

}  // namespace standin
