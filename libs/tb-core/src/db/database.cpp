#include "tb/core/db/database.hpp"

#include <filesystem>
#include <system_error>

#include "tb/core/db/migrations.hpp"

namespace tb::db {

Result<Connection> open_database(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Error(ec.message()).context("creating " + parent.string());
  }

  TB_TRY_ASSIGN_CTX(Connection conn, Connection::open(path), "opening database");

  // Each pragma on its own; a failure (e.g. the file is no database) answers SQLite's message as is.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON",
                             "PRAGMA busy_timeout = 5000", "PRAGMA synchronous = NORMAL"}) {
    TB_TRY(conn.exec(pragma));
  }

  TB_TRY_CTX(run_migrations(conn), "running database migrations");
  return conn;
}

}  // namespace tb::db
