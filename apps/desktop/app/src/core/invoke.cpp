// The command handler installed on the shell: matches the name, then runs a synchronous command on the
// delivering command thread or moves an asynchronous one into a task on the runtime.
#include "tb/app/dispatch.hpp"

#include <memory>

#include "tb/app/command.hpp"
#include "tb/shell/shell.hpp"

namespace tb::app {

bool invoke_handler(shell::Invoke&& inv) {
  const Command* c = find_command(inv.command());
  if (!c) return false;  // the shell answers "Command <name> not found"
  if (c->exec == Exec::Sync) {
    Call call{&inv.app(), c->name, inv.args(), inv.bytes_payload()};
    inv.answer(run_command(*c, call));
    return true;
  }
  // No handle is kept: no cancellation, no time limit; each call answers from its own task.
  auto owned = std::make_shared<shell::Invoke>(std::move(inv));
  shell::App& app = owned->app();
  app.spawn([owned, c] {
    Call call{&owned->app(), c->name, owned->args(), owned->bytes_payload()};
    owned->answer(run_command(*c, call));
  });
  return true;
}

}  // namespace tb::app
