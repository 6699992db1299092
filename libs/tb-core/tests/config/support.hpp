// Shared fixture of the settings tests: a private data folder per test, and helpers to read files whole.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tb/core/config/config.hpp"

namespace tb::config::testing {

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_all(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// XDG_DATA_HOME points into a fresh temporary folder, so default_config() and config_path() are known.
class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tb-config-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    data = root / "Tambrel";
    file = data / "config.toml";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // A store of this test's own, so parallel runs sharing one keyring never meet.
  static SecretStore test_store() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return SecretStore(std::string("Tambrel-test-") + info->test_suite_name() + "." + info->name() + "-" +
                       std::to_string(getpid()));
  }

  std::filesystem::path root, data, file;
};

}  // namespace tb::config::testing
