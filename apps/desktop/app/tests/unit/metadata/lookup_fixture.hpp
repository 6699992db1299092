// A real library database plus the three web stand-ins on 127.0.0.1, and the service addresses that
// point at them. MusicBrainz requests pass a gate of their own with no spacing, so tables of cases do
// not wait a second per row; the spacing itself is shown with the process's real gate.
#pragma once

#include <string>

#include "../library_fixture.hpp"
#include "tb/app/metadata/web_lookup.hpp"
#include "tbtest/web_standin.hpp"

namespace tbtest {

inline const char* kReleaseId = "0a8e8d55-4b83-4f8a-9732-fbb5ded9f344";
inline const char* kGroupId = "5b11f4ce-a62d-471e-81fc-a69a8278c7da";

class LookupTest : public ::testing::Test {
 protected:
  Library lib;
  web::Services svc;
  tb::app::RequestGate quick{std::chrono::milliseconds(0)};

  tb::app::WebServices web() {
    tb::app::WebServices w;
    w.musicbrainz = svc.musicbrainz.url();
    w.coverart = svc.coverart.url();
    w.lrclib = svc.lrclib.url();
    w.mb_gate = &quick;
    return w;
  }
  int64_t album(const std::string& title, const std::string& artist) {
    lib.sql("INSERT INTO albums(title, artist) VALUES ('" + title + "', '" + artist + "')");
    auto conn = lib.state().db.lock();
    return conn->last_insert_rowid();
  }
  // A release of one medium whose tracks are the titles given, credited to `artist`.
  static web::Json release(const std::string& id, const std::string& title, const std::string& artist,
                           const std::vector<std::string>& titles, const std::string& group = kGroupId) {
    web::Json tracks = web::Json::array();
    for (size_t i = 0; i < titles.size(); ++i)
      tracks.push_back({{"id", "t" + std::to_string(i)}, {"position", i + 1}, {"title", titles[i]}});
    return {{"id", id},
            {"title", title},
            {"date", "2001-02-03"},
            {"artist-credit", web::Json::array({{{"name", artist}, {"joinphrase", ""}}})},
            {"release-group", {{"id", group}}},
            {"media", web::Json::array({{{"position", 1}, {"tracks", tracks}}})}};
  }
};

}  // namespace tbtest
