// Album matching against a MusicBrainz release: the album's own tracks paired with a release's tracks.
#include "tb/app/metadata/release_match.hpp"

#include <algorithm>
#include <limits>

#include "tb/app/state.hpp"
#include "tb/core/db/albums.hpp"

namespace tb::app {

namespace {

// Gives null for a non-object as well as for a missing key, so an answer of unexpected shape can
// be walked without exceptions. The pointer leads into v and is valid no longer than v is.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Missing, null and non-string values become the same empty text, leaving callers one case to
// test.
std::string text_or_empty(const Json* v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The low 32 bits of a non-negative integer, else 0.
uint32_t position_of(const Json* v) {
  if (!v) return 0;
  if (v->is_number_unsigned()) return static_cast<uint32_t>(v->get<uint64_t>());
  // The parser keeps non-negative numbers as unsigned, so this line serves values stored as
  // signed; negative ones fall through to 0.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint32_t>(v->get<int64_t>());
  return 0;
}

}  // namespace

// RecordReader<MbTrackChange>::read below expects these same five keys, so a key renamed here must
// be renamed there.
Json to_json(const MbTrackChange& c) {
  Json j = Json::object();
  j["track_id"] = c.track_id;
  j["local_title"] = c.local_title;
  j["suggested_title"] = c.suggested_title;
  j["local_artist"] = c.local_artist;
  j["suggested_artist"] = c.suggested_artist;
  return j;
}

// The counts and the list differ in meaning: with 12 local tracks, 10 of them paired and 3 of
// those with other texts, total_tracks is 12, matched_tracks 10 and changes has 3 entries.
Json to_json(const MbMatchResult& r) {
  Json j = Json::object();
  j["release_title"] = r.release_title;
  j["release_artist"] = r.release_artist;
  j["release_year"] = json::opt(r.release_year);
  j["changes"] = json::array_of(r.changes);
  j["matched_tracks"] = r.matched_tracks;
  j["total_tracks"] = r.total_tracks;
  return j;
}

// Serves releases and tracks alike, since both carry "artist-credit". Credits "A" with join phrase
// " & " and "B" without one give "A & B". The result is empty when there is no usable credit.
std::string join_artist_credit(const Json& v) {
  const Json* credits = member(v, "artist-credit");
  if (!credits || !credits->is_array()) return {};
  std::string out;
  for (const auto& c : *credits) {
    if (!c.is_object()) continue;
    // The name as credited comes before the artist's own name, which is read only when the credit
    // has no "name" key.
    if (const Json* name = member(c, "name")) {
      // A credit skipped here, or for lack of a name below, loses its join phrase too.
      if (!name->is_string()) continue;
      out += name->get<std::string>();
    } else if (const Json* artist = member(c, "artist");
               artist && member(*artist, "name") && member(*artist, "name")->is_string()) {
      out += member(*artist, "name")->get<std::string>();
    } else {
      continue;
    }
    // The join phrase stands between this name and the next (" & ", " feat. "); the last is usually "".
    out += text_or_empty(member(c, "joinphrase"));
  }
  return out;
}

// Flattens the media into one list in which disc and position together identify a track. Discs are
// numbered from 1 by their place in the array, not by a field of the answer.
std::vector<ReleaseTrack> release_track_list(const Json& release, const std::string& release_artist) {
  std::vector<ReleaseTrack> out;
  const Json* media = member(release, "media");
  if (!media || !media->is_array()) return out;
  uint32_t disc = 0;
  for (const auto& medium : *media) {
    ++disc;  // every element counts, whatever it holds
    const Json* tracks = member(medium, "tracks");
    if (!tracks || !tracks->is_array()) continue;
    for (const auto& t : *tracks) {
      ReleaseTrack rt;
      rt.disc = disc;
      rt.position = position_of(member(t, "position"));
      rt.title = text_or_empty(member(t, "title"));
      rt.artist = join_artist_credit(t);
      // A track without a usable credit of its own counts as the release artist's.
      if (rt.artist.empty()) rt.artist = release_artist;
      out.push_back(std::move(rt));
    }
  }
  return out;
}

// Works on the given data alone, without network or database. Tracks are paired by disc and
// position, never by title, so a wrong local title can still be matched and a correction
// suggested.
MbMatchResult pair_with_release(const Json& release, const std::vector<db::Track>& local) {
  MbMatchResult r;
  r.release_title = text_or_empty(member(release, "title"));
  r.release_artist = join_artist_credit(release);
  if (const Json* date = member(release, "date"); date && date->is_string()) {
    // Four characters, not bytes: a date is ASCII in practice, but a text never gets cut inside one.
    const std::string d = date->get<std::string>();
    size_t end = 0;
    // Each round takes one lead byte and then its UTF-8 continuation bytes. "1997-05-21" gives
    // "1997", and a shorter text is taken whole.
    for (int chars = 0; end < d.size() && chars < 4; ++chars) {
      ++end;
      while (end < d.size() && (static_cast<unsigned char>(d[end]) & 0xC0) == 0x80) ++end;
    }
    r.release_year = d.substr(0, end);
  }
  const auto list = release_track_list(release, r.release_artist);
  for (const auto& t : local) {
    // A missing disc number and a 0 both mean disc 1, as single-disc albums often carry no number.
    const uint32_t disc = t.disc_no.value_or(0) == 0 ? 1 : *t.disc_no;
    const uint32_t number = t.track_no.value_or(0);
    const ReleaseTrack* partner = nullptr;
    // Should two release tracks share disc and position, the first in the list is taken.
    for (const auto& rt : list) {
      if (rt.disc == disc && rt.position == number) {
        partner = &rt;
        break;
      }
    }
    // A track without a partner is left out of matched_tracks and changes, but still counts in
    // total_tracks.
    if (!partner) continue;
    ++r.matched_tracks;
    // The comparison below is exact, so a difference in case counts as a change, and a missing
    // local artist is compared as empty text.
    const std::string local_artist = t.artist.value_or("");
    if (t.title != partner->title || local_artist != partner->artist)
      r.changes.push_back({t.id, t.title, partner->title, local_artist, partner->artist});
  }
  r.total_tracks = local.size();
  return r;
}

// Reads the summary and the tracks under one lock, which ends on return and so before the callers
// go to the network. An album without tracks is an error here, so callers get at least one track.
Result<AlbumToLookUp> album_to_look_up(AppState& st, int64_t album_id) {
  AlbumToLookUp out;
  auto conn = st.db.lock();
  // The whole album list is read and searched for the id.
  auto albums = db::album_list_query(*conn);
  if (!albums) return std::move(albums).error();
  auto it = std::find_if(albums->begin(), albums->end(), [&](const auto& a) { return a.id == album_id; });
  if (it == albums->end()) return Error("album not found");
  out.album = *it;
  auto own = db::album_own_tracks_query(*conn, album_id);
  if (!own) return std::move(own).error();
  if (own->empty()) return Error("album has no tracks");
  out.tracks = std::move(*own);
  return out;
}

// Takes two requests: a search whose first hit names the release, then a lookup of that release,
// which brings the track list and artist credits that pair_with_release needs. Nothing is written
// to the library; the result is a set of suggestions.
Result<MbMatchResult> match_album_release(AppState& st, const WebServices& web, int64_t album_id) {
  TB_TRY_ASSIGN(AlbumToLookUp found_album, album_to_look_up(st, album_id));
  const db::AlbumSummary& album = found_album.album;
  const std::vector<db::Track>& tracks = found_album.tracks;

  const std::string query =
      form_query({{"query", release_search_text(album.title, album.artist.value_or(""))},
                  {"fmt", "json"},
                  {"limit", "5"}});
  TB_TRY_ASSIGN(Json found, musicbrainz_get(web, "/ws/2/release", query, kReleaseSearchTexts));
  // The path is tested with contains() first, because operator[] on a mutable value would create a
  // missing entry instead of reporting it.
  const Json::json_pointer first("/releases/0/id");
  // The id goes into the lookup's path: only the MusicBrainz id form is taken.
  if (!found.contains(first) || !found[first].is_string() || !is_mbid(found[first].get<std::string>()))
    return Error("no matching release on MusicBrainz");
  const std::string id = found[first].get<std::string>();

  TB_TRY_ASSIGN(Json release,
                musicbrainz_get(web, "/ws/2/release/" + id,
                                form_query({{"inc", "recordings+artist-credits"}, {"fmt", "json"}}),
                                kReleaseLookupTexts));
  return pair_with_release(release, tracks);
}

}  // namespace tb::app

namespace {

// Puts the key into the error text, so the caller can tell which field was missing or of the wrong
// type.
tb::Result<std::string> text_field(const tb::Json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return tb::Error(std::string("missing field `") + key + "`");
  if (!it->is_string()) return tb::Error(std::string("invalid type for `") + key + "`, expected a string");
  return it->get<std::string>();
}

}  // namespace

// The reverse of to_json for a track change. Fields are read in order and the first bad one
// decides the error; unknown keys are ignored.
tb::Result<tb::app::MbTrackChange> tb::app::RecordReader<tb::app::MbTrackChange>::read(const tb::Json& v) {
  if (!v.is_object()) return Error("invalid type, expected struct MbTrackChange");
  MbTrackChange c;
  auto id = v.find("track_id");
  if (id == v.end()) return Error("missing field `track_id`");
  // Unsigned values above the int64 maximum are refused, since the conversion below would turn
  // 9223372036854775808 into a negative id.
  if (!id->is_number_integer() ||
      (id->is_number_unsigned() && id->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())))
    return Error("invalid type for `track_id`, expected i64");
  c.track_id = id->get<int64_t>();
  TB_TRY_ASSIGN(c.local_title, text_field(v, "local_title"));
  TB_TRY_ASSIGN(c.suggested_title, text_field(v, "suggested_title"));
  TB_TRY_ASSIGN(c.local_artist, text_field(v, "local_artist"));
  TB_TRY_ASSIGN(c.suggested_artist, text_field(v, "suggested_artist"));
  return c;
}
