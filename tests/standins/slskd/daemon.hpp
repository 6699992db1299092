// The stand-in's REST surface. One handler reads each request's raw target, logs it, applies the
// scenario's scripted faults, checks the API key and hands the path to its topic's routes. Each topic
// lives in its own file, routes and the network behaviour behind them together: server.cpp (front door,
// /application, /server, /options, /health), control.cpp (/__test/ and faults), searches.cpp,
// transfers.cpp, rooms.cpp, conversations.cpp, events.cpp, users.cpp (status, info, browse), shares.cpp.
#pragma once

#include <httplib.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state.hpp"

namespace standin {

// Path segments after the prefix, each decoded once from the raw target ('+' stays '+').
std::vector<std::string> segments(const std::string& raw_path);
void send_json(httplib::Response& res, int status, const json& body);
void send_empty(httplib::Response& res, int status);
void send_text(httplib::Response& res, int status, const std::string& text);
bool query_true(const httplib::Request& req, const char* key);
// A body that is one JSON string (room names, message texts), or nothing.
std::optional<std::string> json_string_body(const httplib::Request& req);

class Daemon {
 public:
  explicit Daemon(State& s) : st_(s) {}

  httplib::Server::HandlerResponse handle(const httplib::Request& req, httplib::Response& res);

 private:
  using Segments = std::vector<std::string>;

  // control.cpp
  bool fault(const httplib::Request& req, httplib::Response& res, const std::string& path);
  void hang();
  void control(const httplib::Request& req, httplib::Response& res, const Segments& seg);

  // server.cpp: `s` is the path after /api/v0.
  void route(const httplib::Request& req, httplib::Response& res, const Segments& s);
  void health(httplib::Response& res);
  json application();
  json server();

  void searches(const httplib::Request& req, httplib::Response& res, const Segments& s,
                std::unique_lock<std::mutex>& lock);

  json grouped(const std::string& direction, bool include_removed, const std::string& only_user);
  void transfers(const httplib::Request& req, httplib::Response& res, const Segments& s,
                 std::unique_lock<std::mutex>& lock);
  void enqueue(const httplib::Request& req, httplib::Response& res, const std::string& user,
               std::unique_lock<std::mutex>& lock);

  void rooms(const httplib::Request& req, httplib::Response& res, const Segments& s);
  void conversations(const httplib::Request& req, httplib::Response& res, const Segments& s);
  void users(const httplib::Request& req, httplib::Response& res, const Segments& s);
  void events(const httplib::Request& req, httplib::Response& res);

  void shares(const httplib::Request& req, httplib::Response& res);
  // Every file the shares offer: their trees with links followed, the exclusions left out.
  json shared_files();
  static std::string new_share_id(const std::string& p);

  State& st_;
};

}  // namespace standin
