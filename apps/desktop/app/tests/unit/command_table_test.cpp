// The command table against the full list of commands (tests/fixtures/command-table.tsv: name, kind,
// owner, parameters in reading order), and the exact name matching.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tb/app/command.hpp"

using namespace tb::app;

namespace {

struct Row {
  std::string kind, owner, params;
};

std::map<std::string, Row> load_fixture() {
  std::ifstream in(std::string(TB_SOURCE_DIR) + "/apps/desktop/app/tests/fixtures/command-table.tsv");
  std::map<std::string, Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string name;
    Row r;
    std::getline(ls, name, '\t');
    std::getline(ls, r.kind, '\t');
    std::getline(ls, r.owner, '\t');
    std::getline(ls, r.params, '\t');
    rows.emplace(name, r);
  }
  return rows;
}

std::string params_text(const Command& c) {
  std::string s;
  for (const ParamSpec& p : c.params()) {
    if (!s.empty()) s += ';';
    switch (p.role) {
      case ParamRole::Handle:
        s += "handle";
        break;
      case ParamRole::State:
        s += "state";
        break;
      case ParamRole::Arg:
        s += std::string(p.key) + ":" + std::string(arg_kind_name(p.kind));
        break;
    }
  }
  return s.empty() ? "-" : s;
}

// The list itself, row by row, without counting it: each name once, a kind of S or A, an owner that is one
// of the table's owners. A command added to the list and the table changes no number here.
TEST(CommandTable, ListRowsAreWellFormed) {
  std::ifstream in(std::string(TB_SOURCE_DIR) + "/apps/desktop/app/tests/fixtures/command-table.tsv");
  std::set<std::string> owners, names;
  for (int o = 0; o <= static_cast<int>(Owner::lastfm); ++o) owners.insert(std::string(owner_name(Owner(o))));
  std::string line;
  size_t rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    ++rows;
    std::istringstream ls(line);
    std::string name, kind, owner;
    std::getline(ls, name, '\t');
    std::getline(ls, kind, '\t');
    std::getline(ls, owner, '\t');
    EXPECT_TRUE(names.insert(name).second) << name << " is listed twice";
    EXPECT_TRUE(kind == "S" || kind == "A") << name << ": " << kind;
    EXPECT_TRUE(owners.count(owner)) << name << ": " << owner;
  }
  EXPECT_GT(rows, 0u);
  EXPECT_EQ(load_fixture().size(), rows);
}

TEST(CommandTable, EveryEntryMatchesTheList) {
  auto rows = load_fixture();
  std::set<std::string> seen;
  for (const Command& c : command_table()) {
    std::string name(c.name);
    SCOPED_TRACE(name);
    EXPECT_TRUE(seen.insert(name).second) << "listed twice";
    auto it = rows.find(name);
    ASSERT_NE(it, rows.end()) << "not a command of the interface";
    EXPECT_EQ(c.exec == Exec::Sync ? "S" : "A", it->second.kind);
    EXPECT_EQ(owner_name(c.owner), it->second.owner);
    EXPECT_EQ(params_text(c), it->second.params);
    EXPECT_NE(c.handler, nullptr);
    EXPECT_EQ(find_command(c.name), &c);
  }
}

TEST(CommandTable, ApplicationCoreCommandsArePresent) {
  for (const char* n :
       {"get_app_version", "get_config", "reveal_in_finder", "set_music_folders", "set_organize_config"}) {
    EXPECT_NE(find_command(n), nullptr) << n;
  }
}

TEST(CommandNames, MatchOnlyExactly) {
  ASSERT_NE(find_command("get_app_version"), nullptr);
  const char* refused[] = {
      "Get_app_version",  "get_app_version ",          "get_app_versio",
      " get_app_version", "GET_APP_VERSION",           "",
      "get_app",          "a_name_of_exactly_25_byte", "a_name_that_is_longer_than_26b",
  };
  for (const char* n : refused) EXPECT_EQ(find_command(n), nullptr) << "'" << n << "'";
  // Same length and prefix, one byte different.
  EXPECT_EQ(find_command("get_app_versioN"), nullptr);
  // A NUL byte inside does not end the comparison early.
  EXPECT_EQ(find_command(std::string_view("get_app_version\0", 16)), nullptr);
}

}  // namespace
