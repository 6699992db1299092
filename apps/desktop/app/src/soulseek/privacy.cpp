/*
 * Answers the interface's privacy questions with a JSON report drawn from two sources: the app's
 * settings in memory and the daemon's slskd.yml, read afresh for each report. A small reader turns
 * that file into text, and the two ports are looked up in it by key. The second command answers
 * with a fixed empty list.
 */
#include "tb/app/soulseek/privacy.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/base/utf8.hpp"
#include "tb/slsk/daemon_config.hpp"

namespace tb::app {

namespace {

// The whole file, or "" when it cannot be read or is not UTF-8.
std::string config_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (in.bad() || !utf8::valid(text)) return {};
  return text;
}

}  // namespace

Json privacy_report(AppState& st) {
  // Held until the report is built, the file read included, so that all the settings in one report
  // come from the same moment.
  auto cfg = st.config.lock();
  const std::string yaml = config_text(cfg->slskd.data_dir / "slskd.yml");
  const auto& s = cfg->soulseek;
  Json r = Json::object();
  r["keep_chat_history"] = s.keep_chat_history;
  r["listen_port"] = json::opt(slsk::yaml_line_value(yaml, "listen_port"));
  r["share_count"] = s.share_folders.size();
  r["sharing_paused"] = s.sharing_paused;
  r["upload_slots"] = s.upload_slots;
  r["upload_speed_limit_kbps"] = s.upload_speed_limit_kbps;
  r["username"] = json::opt(s.username);
  r["web_port"] = json::opt(slsk::yaml_line_value(yaml, "port"));
  return r;
}

namespace {

Result<Json> privacy_check(shell::App& app) {
  TB_TRY_ASSIGN(auto st, require_state(app, "privacy_check"));
  return privacy_report(*st);
}

// No interface is known to belong to a VPN.
Json privacy_vpn_check() {
  return Json::array();
}

}  // namespace

std::span<const Command> soulseek_privacy_commands() {
  using namespace cmd;
  static const Command k[] = {
      command<privacy_check>("privacy_check", Exec::Sync, Owner::soulseek, Handle{}),
      command<privacy_vpn_check>("privacy_vpn_check", Exec::Sync, Owner::soulseek),
  };
  return k;
}

}  // namespace tb::app
