// Runs the real `tambrel --serve` in a private data folder and talks to it over HTTP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tb/base/json.hpp"

namespace tbtest {

struct SseEvent {
  std::string name;
  std::string data;
  std::chrono::steady_clock::time_point at;
};

class Tambrel {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added to the environment
    std::string config_toml;                 // written to <data>/Tambrel/config.toml when not empty
    bool wait_ready = true;                  // wait for the address log line
    std::string data_home;                   // an existing XDG_DATA_HOME to run on, kept at the end;
                                             // empty: a fresh one, removed at the end
  };
  explicit Tambrel(Options opts);
  Tambrel() : Tambrel(Options{}) {}
  ~Tambrel();

  const std::string& data_home() const { return data_home_; }
  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  pid_t pid() const { return pid_; }

  // POST /ipc; gives the answer envelope ({"ok":...}) or throws on a transport failure.
  tb::Json ipc(const std::string& cmd, const tb::Json& args = tb::Json::object());
  // Raw POST /ipc with a chosen token and body; gives the HTTP status.
  int post_status(const std::string& path, const std::string& token, const std::string& body);
  int get_status(const std::string& path_and_query);

  // Opens GET /events?token=... on a thread of its own and collects the events.
  void listen_events();
  // Waits for an event of that name; none by the deadline gives nullopt.
  std::optional<SseEvent> wait_event(const std::string& name, std::chrono::milliseconds timeout);
  // Waits for the n-th event of that name (1 is the first).
  std::optional<SseEvent> wait_nth_event(const std::string& name, size_t n,
                                         std::chrono::milliseconds timeout);

  // Sends a signal and waits for the process to end; gives the wait status, nullopt on timeout.
  std::optional<int> signal_and_wait(int sig, std::chrono::milliseconds timeout);
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  std::string stderr_text();
  std::string stdout_text();

 private:
  void reader(int fd, std::string* buf);
  std::string data_home_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool own_data_ = true;
  bool out_closed_ = false;
  uint16_t port_ = 0;
  std::string token_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::vector<SseEvent> events_;
  std::thread out_thread_, err_thread_, sse_thread_;
  std::shared_ptr<void> sse_client_;
};

// The Last.fm stand-in as a child process (key "KEY", secret "SECRET", user "listener", password
// "pa ssé", session key "SESSION-1"); its first output line gives the port.
class LastfmStandin {
 public:
  LastfmStandin();
  ~LastfmStandin() { stop(); }
  LastfmStandin(const LastfmStandin&) = delete;
  LastfmStandin& operator=(const LastfmStandin&) = delete;
  void stop();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Sets the stand-in's answer mode (see tests/standins/lastfm); fails the test when it cannot.
  void mode(const std::string& m);
  // The raw bodies received so far.
  std::vector<std::string> bodies();
  // The client ports of the requests the silent mode holds unanswered, in their order of arrival.
  std::vector<int> held_ports();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* out_ = nullptr;
};

// Whether a loopback TCP connection from `local_port` to `remote_port` is still established on this
// machine (its socket's state as /proc/net/tcp lists it): a client that gave up has closed its side.
bool tcp_established(int local_port, int remote_port);

// The peak resident memory of a process (VmHWM), in bytes; 0 when it cannot be read.
uint64_t peak_memory(pid_t pid);

// Reads a whole file; empty when missing.
std::string read_file(const std::string& path);

}  // namespace tbtest
