#include "tb/app/state.hpp"

namespace tb::app {

AppState::AppState(AppConfig cfg, db::Connection conn, PlayerController player_controller)
    : config(std::move(cfg)), db(std::move(conn)), player(std::move(player_controller)) {}

}  // namespace tb::app
