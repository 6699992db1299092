/*
 * Turns a party's state into JSON and makes party ids. The writers take no lock, so a caller
 * passes a copy or holds the registry's lock. An id mixes 16 system random bytes with the clock.
 */
#include "tb/app/parties/registry.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>

namespace tb::app {

Json to_json(const PartyState& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["host"] = s.host;
  j["members"] = s.members;
  j["queue"] = json::array_of(s.queue);
  j["index"] = json::opt(s.index);
  j["position"] = json::f64(s.position);
  j["playing"] = s.playing;
  j["is_host"] = s.is_host;
  j["following"] = s.following;
  return j;
}

// Writes the fields itself rather than through to_json, so a new field must be added in both.
Json party_update_json(const std::string& room, const PartyState* state) {
  Json j = Json::object();
  j["room"] = room;
  // A null state is still sent, as when a party ends, with the room named.
  if (!state) {
    j["state"] = nullptr;
    return j;
  }
  // Written in sorted key order: the payload is a generic object for the page.
  Json queue = Json::array();
  for (const auto& t : state->queue) {
    Json e = Json::object();
    e["album"] = t.album;
    e["artist"] = t.artist;
    e["duration"] = json::f64(t.duration);
    e["title"] = t.title;
    e["track_id"] = t.track_id;
    queue.push_back(std::move(e));
  }
  Json s = Json::object();
  s["following"] = state->following;
  s["host"] = state->host;
  s["id"] = state->id;
  s["index"] = json::opt(state->index);
  s["is_host"] = state->is_host;
  s["members"] = state->members;
  s["playing"] = state->playing;
  s["position"] = json::f64(state->position);
  s["queue"] = std::move(queue);
  j["state"] = std::move(s);
  return j;
}

std::string party_id_from(const uint8_t (&bytes)[16], uint64_t nanos) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 16; ++i) {
    // The eight clock bytes are used twice, lowest first: with nanos 0x0102, bytes 0 and 8 are
    // XORed with 0x02, bytes 1 and 9 with 0x01.
    const uint8_t b = bytes[i] ^ static_cast<uint8_t>(nanos >> (8 * (i % 8)));
    out += hex[b >> 4];
    out += hex[b & 0xf];
  }
  return out;
}

std::string new_party_id() {
  uint8_t bytes[16] = {};
  {
    std::ifstream in("/dev/urandom", std::ios::binary);
    uint8_t got[16] = {};
    // Copied only after a full read; otherwise the id comes from the clock alone.
    if (in.read(reinterpret_cast<char*>(got), sizeof got)) std::copy(std::begin(got), std::end(got), bytes);
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return party_id_from(bytes, ns < 0 ? 0 : static_cast<uint64_t>(ns));
}

}  // namespace tb::app
