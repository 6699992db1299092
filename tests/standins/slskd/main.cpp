// slskd-standin: a stand-in for the slskd 0.26.0 daemon, for tests. It takes the daemon's command line,
// reads slskd.yml, and serves the REST paths the program calls with the real daemon's shapes and quirks
// (null members left out, empty bodies, 204 for deletes, "Completed" saved before the responses, records
// kept until removed, 429 limits, version "0.26.0.0" (or the text of `standin-version` beside it), start-up
// failures that exit 0 on stdout).
//
// Scripting: the environment variable TB_SLSKD_SCENARIO (JSON text, or the path of a JSON file) and the
// control paths under /__test/ on the same port; see README.md beside this file.
#include <fcntl.h>
#include <httplib.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "daemon.hpp"
#include "options.hpp"
#include "state.hpp"
#include "yaml.hpp"

namespace fs = std::filesystem;
using standin::at;
using standin::json;
using standin::read_file;
using standin::startup_failure;
using standin::State;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string config, app_dir;
  int port_arg = 0;
  bool no_https = false, no_auth = false, no_logo = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) startup_failure("Required argument missing for option: " + a);
      return argv[++i];
    };
    if (a == "--config" || a == "-c")
      config = value();
    else if (a == "--app-dir" || a == "-a")
      app_dir = value();
    else if (a == "--http-port" || a == "-l")
      port_arg = std::atoi(value().c_str());
    else if (a == "--no-https")
      no_https = true;
    else if (a == "--no-auth" || a == "-X")
      no_auth = true;
    else if (a == "--no-logo" || a == "-n")
      no_logo = true;
    else if (a == "--no-version-check" || a == "--headless" || a == "-H" || a == "--volatile")
      continue;
    else if (a == "--version" || a == "-v") {
      std::cout << standin::daemon_version() << std::endl;
      return 0;
    } else
      startup_failure("Unrecognized command or argument '" + a + "'");
  }
  if (!no_logo) std::cout << "slskd " << standin::daemon_version() << " (stand-in)" << std::endl;

  json scenario = json::object();
  if (const char* sc = std::getenv("TB_SLSKD_SCENARIO"); sc && *sc) {
    std::string text = sc;
    if (text[0] != '{') {
      bool ok = false;
      text = read_file(sc, ok);
      if (!ok) startup_failure("Filesystem exception: cannot read the scenario " + std::string(sc));
    }
    scenario = json::parse(text, nullptr, false);
    if (!scenario.is_object()) startup_failure("The scenario is not a JSON object");
  }
  // A daemon that does not end on SIGTERM: the program must kill it after its wait.
  if (const json* it = at(scenario, {"ignore_term"}); it && it->is_boolean() && it->get<bool>())
    std::signal(SIGTERM, SIG_IGN);
  if (const json* st = at(scenario, {"startup"}); st && st->is_object()) {
    if (st->contains("delay_ms"))
      std::this_thread::sleep_for(std::chrono::milliseconds((*st)["delay_ms"].get<int>()));
    if (st->contains("fail")) startup_failure((*st)["fail"].get<std::string>());
    if (st->contains("exit_code")) {
      std::cout << st->value("message", "Application terminated unexpectedly") << std::endl;
      return (*st)["exit_code"].get<int>();
    }
  }

  if (app_dir.empty()) app_dir = (fs::current_path() / "slskd-app").string();
  std::error_code ec;
  for (const char* sub : {"", "data", "logs", "downloads", "incomplete"})
    fs::create_directories(fs::path(app_dir) / sub, ec);
  if (ec) startup_failure("Filesystem exception: " + ec.message());

  json yaml = json::object();
  if (config.empty()) config = (fs::path(app_dir) / "slskd.yml").string();
  if (fs::exists(config)) {
    bool ok = false;
    std::string text = read_file(config, ok);
    if (!ok) startup_failure("Filesystem exception: cannot read " + config);
    std::string err;
    auto y = standin::parse_yaml(text, err);
    if (!y) startup_failure("Invalid configuration: " + config + ": " + err);
    yaml = std::move(*y);
  }
  standin::Options opts = standin::read_options(yaml, app_dir, port_arg, no_https, no_auth);
  for (const auto& d : {opts.downloads, opts.incomplete})
    if (!fs::is_directory(d) && !fs::create_directories(d, ec))
      startup_failure("Invalid configuration:\n  directory " + d + " does not exist and cannot be created");

  // One instance per application folder (the real daemon holds one machine-wide).
  int lock_fd =
      ::open((fs::path(app_dir) / "data" / ".instance").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock_fd < 0 || flock(lock_fd, LOCK_EX | LOCK_NB) != 0)
    startup_failure("An instance of slskd is already running");

  State state(std::move(opts), std::move(scenario));
  state.load();
  standin::Daemon daemon(state);
  httplib::Server srv;
  // Without httplib's SO_REUSEPORT: a port another process holds must fail the start, as it does for the
  // real daemon.
  srv.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Every path goes to one handler, which reads the raw target itself (segments decoded once).
  const auto all = [&](const httplib::Request& req, httplib::Response& res) { daemon.handle(req, res); };
  srv.Get(".*", all).Post(".*", all).Put(".*", all).Delete(".*", all).Patch(".*", all);
  if (!srv.bind_to_port("127.0.0.1", state.opts.port))
    startup_failure("Application terminated unexpectedly: Failed to bind to address http://127.0.0.1:" +
                    std::to_string(state.opts.port) + ": address already in use");
  std::cout << "Now listening on: http://127.0.0.1:" << state.opts.port << std::endl;

  std::thread ticker([&] {
    const auto t0 = standin::Clock::now();
    for (;;) {
      int tick;
      {
        std::lock_guard lock(state.m);
        state.tick();
        tick = state.tick_ms();
        const json& ex = state.sc("exit_after_ms");
        if (ex.is_number() && standin::Clock::now() - t0 >= std::chrono::milliseconds(ex.get<int>())) {
          std::cout << "Application terminated unexpectedly" << std::endl;
          std::_Exit(state.sc("exit_code").is_number() ? state.sc("exit_code").get<int>() : 1);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(tick));
    }
  });
  ticker.detach();
  srv.listen_after_bind();
  return 0;
}
