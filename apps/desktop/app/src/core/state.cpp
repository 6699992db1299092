/*
 * Puts the settings, library connection and player each behind a lock with its own rank.
 */
#include "tb/app/state.hpp"

namespace tb::app {

AppState::AppState(AppConfig cfg, db::Connection conn, PlayerController player_controller)
    : config(lock_rank::config, std::move(cfg)),
      db(lock_rank::db, std::move(conn)),
      player(lock_rank::player, std::move(player_controller)) {}

}  // namespace tb::app
