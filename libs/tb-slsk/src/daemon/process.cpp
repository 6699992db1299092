/*
 * Starts the slskd daemon as a child process, waits for its health endpoint to answer, and stops
 * it again. The spawn builds its command line and environment with the helpers here, then loops
 * over an exit check, a probe and a deadline. Success moves the child into the returned
 * RunningSlskd, while a failure comes back as a SlskdSpawnFailure. Output is drained after the
 * child was reaped or terminated, and its text ends the error message.
 */
#include <sys/wait.h>

#include <thread>

#include "tb/base/http.hpp"
#include "tb/base/utf8.hpp"
#include "tb/slsk/daemon_process.hpp"

namespace tb::slsk {
namespace fsys = std::filesystem;

namespace {

std::string_view trim_ascii(std::string_view s) {
  // The set is spelled out because std::isspace depends on the locale and is undefined for a
  // negative char.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Ends a process that will not be handed on; the failure paths answer their own error instead.
void discard(process::Child& child) {
  (void)child.terminate(kSlskdStopGrace);
}

}  // namespace

std::vector<std::string> slskd_command_line(const fsys::path& program, const fsys::path& data_dir) {
  return {program.string(),
          "--config",
          (data_dir / "slskd.yml").string(),
          "--app-dir",
          (data_dir / "app").string(),
          "--no-version-check",
          "--no-logo"};
}

std::vector<std::string> slskd_environment() {
  // slskd also takes settings from SLSKD_ variables, so inherited ones are dropped and cannot mix
  // with the config file.
  return process::environment_without("SLSKD_");
}

std::string drain_slskd_output(process::Child& child) {
  if (!child.capturing()) return {};
  process::Output out = child.finish_output(kSlskdDrainLimit);
  // This is a view into out, so the result is copied before out goes away. UTF-8 has at most three
  // continuation bytes per character: E2 82 AC cut after E2 leaves 82 AC, and both are dropped.
  std::string_view text = out.bytes;
  // The buffer keeps the newest bytes; a character cut at its front is not the daemon's fault.
  if (out.truncated)
    for (int i = 0; i < 3 && !text.empty() && (static_cast<unsigned char>(text.front()) & 0xc0) == 0x80; ++i)
      text.remove_prefix(1);
  if (!utf8::valid(text)) return {};
  return std::string(trim_ascii(text));
}

SlskdSpawnResult spawn_slskd(const fsys::path& program, const fsys::path& data_dir, const SlskdYaml& config,
                             const SlskdSpawnOptions& opts) {
  // The file is not written here; the path is only passed on and named in errors.
  const fsys::path config_path = data_dir / "slskd.yml";
  process::SpawnOptions so;
  so.argv = slskd_command_line(program, data_dir);
  so.env = slskd_environment();
  so.capture_output = true;
  so.output_limit = kSlskdOutputLimit;
  so.drop_grace = kSlskdStopGrace;
  auto spawned = process::Child::spawn(so);
  // The program's path over the system's error alone: the spawn step's own context only repeats the path.
  if (!spawned)
    return SlskdSpawnFailure{
        Error(spawned.error().root()).context("failed to spawn slskd binary " + program.string()),
        std::nullopt};
  process::Child child = std::move(spawned).value();

  const std::string health = "http://127.0.0.1:" + std::to_string(config.web.port) + "/health";
  tb::http::Client http;
  tb::http::Request probe;
  probe.url = health;
  probe.timeout = kSlskdProbeTimeout;
  probe.connect_timeout = kSlskdProbeTimeout;

  const auto deadline = std::chrono::steady_clock::now() + opts.health_deadline;
  for (;;) {
    // Checked before the probe, so a child already seen to be dead is never reported as running.
    if (child.try_reap()) {
      const int status = child.exit_status().value_or(0);
      std::string output = drain_slskd_output(child);
      std::optional<int> code;
      // The code stays empty when a signal ended the daemon.
      if (WIFEXITED(status)) code = WEXITSTATUS(status);
      return SlskdSpawnFailure{
          Error("slskd exited during startup with " + process::describe_wait_status(status) +
                " (config: " + config_path.string() + "): " + output),
          code};
    }
    auto answer = http.send(probe);
    if (answer.ok() && answer->status >= 200 && answer->status <= 299)
      return RunningSlskd{std::move(child), config, data_dir};
    // Tested after the probe, so even a zero deadline gets one attempt.
    if (std::chrono::steady_clock::now() >= deadline) {
      discard(child);
      std::string output = drain_slskd_output(child);
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(opts.health_deadline).count();
      return SlskdSpawnFailure{Error("slskd did not become healthy within " + std::to_string(secs) +
                                     "s (config: " + config_path.string() + "): " + output),
                               std::nullopt};
    }
    std::this_thread::sleep_for(kSlskdProbePause);
  }
}

Status sidecar_stop(process::Child& child) {
  process::Child taken = std::move(child);
  // A handle without a process counts as stopped.
  if (!taken.valid()) return {};
  auto st = taken.terminate(kSlskdStopGrace);
  if (!st) return std::move(st).error().context("wait for slskd to exit after kill");
  return {};
}

}  // namespace tb::slsk
