/*
 * Answers two Soulseek commands: one lists the uploads as JSON, the other cancels one by user name
 * and id. Each handler gets the app state, then passes it to a public function that gets the
 * client and calls slsk with it. A failure at either step returns early, so slsk is not called.
 */
#include "tb/app/soulseek/uploads.hpp"

#include "tb/app/command.hpp"
#include "tb/app/command_groups.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/slsk/calls.hpp"
#include "tb/slsk/uploads.hpp"

namespace tb::app {

Result<Json> upload_list(AppState& st) {
  TB_TRY_ASSIGN(auto client, require_slsk_client(st));
  TB_TRY_ASSIGN(auto list, slsk::list_uploads(client));
  // Starts as an array so that no uploads gives [] and not null.
  Json out = Json::array();
  for (const auto& t : list) out.push_back(slsk::to_json(t));
  return out;
}

Status cancel_upload(AppState& st, const std::string& username, const std::string& id) {
  TB_TRY_ASSIGN(auto client, require_slsk_client(st));
  return slsk::cancel_upload(client, username, id);
}

namespace {

Result<Json> slsk_uploads(shell::App& app) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_uploads"));
  return upload_list(*st);
}
Status slsk_cancel_upload(shell::App& app, std::string username, std::string id) {
  TB_TRY_ASSIGN(auto st, require_state(app, "slsk_cancel_upload"));
  return cancel_upload(*st, username, id);
}

}  // namespace

std::span<const Command> soulseek_uploads_commands() {
  using namespace cmd;
  // Static because the returned span points into this array, which must outlive the call. The Text
  // entries follow the handler's parameter order.
  static const Command k[] = {
      command<slsk_uploads>("slsk_uploads", Exec::Async, Owner::soulseek, Handle{}),
      command<slsk_cancel_upload>("slsk_cancel_upload", Exec::Async, Owner::soulseek, Handle{},
                                  Text{"username"}, Text{"id"}),
  };
  return k;
}

}  // namespace tb::app
