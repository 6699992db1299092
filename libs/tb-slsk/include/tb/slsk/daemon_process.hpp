// The daemon as a child process: started with the configuration file of this start, waited for until
// it answers its health address, and stopped. Its standard output and standard error (the daemon logs
// every start-up failure to standard output) are read all the time into one buffer of the last 16 KiB,
// which the start-up failure texts quote.
//
// Every failure path leaves no process behind: a daemon that did not become healthy is terminated
// (SIGTERM, 5 s, SIGKILL) and reaped, and so is one whose record is dropped. Blocking: run from a task.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tb/base/process.hpp"
#include "tb/base/result.hpp"
#include "tb/slsk/daemon_config.hpp"

namespace tb::slsk {

inline constexpr std::size_t kSlskdOutputLimit = 16 * 1024;
inline constexpr std::chrono::milliseconds kSlskdStopGrace{5000};
inline constexpr std::chrono::milliseconds kSlskdHealthDeadline{30'000};
inline constexpr std::chrono::milliseconds kSlskdProbeTimeout{2000};
inline constexpr std::chrono::milliseconds kSlskdProbePause{250};
inline constexpr std::chrono::milliseconds kSlskdDrainLimit{2000};

// The started daemon: its process (output captured), the record of this start and its data folder.
struct RunningSlskd {
  process::Child child;
  SlskdYaml config;
  std::filesystem::path data_dir;
};

// A failed start. `exit_code` is set when the daemon ended by itself during start-up with an exit code
// (the real daemon exits 0 on every start-up failure).
struct SlskdSpawnFailure {
  Error error;
  std::optional<int> exit_code;
};

class SlskdSpawnResult {
 public:
  SlskdSpawnResult(RunningSlskd r) : v_(std::move(r)) {}       // NOLINT: implicit by design
  SlskdSpawnResult(SlskdSpawnFailure f) : v_(std::move(f)) {}  // NOLINT
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  RunningSlskd& value() & { return std::get<0>(v_); }
  RunningSlskd&& value() && { return std::get<0>(std::move(v_)); }
  RunningSlskd* operator->() { return &value(); }
  const SlskdSpawnFailure& failure() const& { return std::get<1>(v_); }
  const Error& error() const& { return failure().error; }

 private:
  std::variant<RunningSlskd, SlskdSpawnFailure> v_;
};

struct SlskdSpawnOptions {
  std::chrono::milliseconds health_deadline = kSlskdHealthDeadline;
};

// "--config <data>/slskd.yml --app-dir <data>/app --no-version-check --no-logo" after the program.
std::vector<std::string> slskd_command_line(const std::filesystem::path& program,
                                            const std::filesystem::path& data_dir);

// The program's environment without any SLSKD_* variable: the daemon reads those as settings, and one
// left over in the user's environment (SLSKD_NO_AUTH, SLSKD_ROOMS …) would override what we write.
std::vector<std::string> slskd_environment();

// Starts `program` on the configuration written into `data_dir` and probes
// http://127.0.0.1:<web port>/health (no key, 2 s per probe, 250 ms apart) until a 2xx answer or the
// deadline. Errors: "failed to spawn slskd binary {}", "slskd exited during startup with {} (config:
// {}): {}", "slskd did not become healthy within {}s (config: {}): {}", the last two ending with the
// daemon's output.
SlskdSpawnResult spawn_slskd(const std::filesystem::path& program, const std::filesystem::path& data_dir,
                             const SlskdYaml& config, const SlskdSpawnOptions& opts = {});

// What the daemon has written, trimmed at both ends, once its output has ended (at most 2 s). Output
// that is not valid UTF-8 gives the empty text. Takes the output out of the record; a second call
// answers the empty text.
std::string drain_slskd_output(process::Child& child);

// Takes the process out of `child` and ends it: SIGTERM, at most 5 s, SIGKILL, reaped. An empty or
// already ended child: success. A failed wait answers "wait for slskd to exit after kill".
Status sidecar_stop(process::Child& child);

}  // namespace tb::slsk
