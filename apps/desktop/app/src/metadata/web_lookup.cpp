// The lookup requests to MusicBrainz and the Cover Art Archive, their encodings and their answer texts.
#include "tb/app/metadata/web_lookup.hpp"

#include <cstdlib>

#include "tb/base/http_get.hpp"

namespace tb::app {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Compares ASCII ranges itself, so the locale has no influence and the bytes of a multi-byte UTF-8
// character are escaped.
bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Takes an unsigned char because a negative plain char would index outside kHex. Byte 0xE9 becomes
// %E9: the high half gives E, the low half 9.
void put_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// An unset or empty variable keeps the fallback. Trailing slashes are dropped because the paths
// appended later begin with one.
std::string env_base(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  std::string s(v);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A backslash before quotes and backslashes keeps a title that contains a quote from ending the
// search phrase early.
void escape_phrase(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
}

// Shared by the MusicBrainz and cover requests; front_cover_get replaces the body limit with its
// own.
http::GetOptions lookup_options(const WebServices& web) {
  http::GetOptions o;
  o.headers.push_back({"User-Agent", std::string(kLookupUserAgent)});
  o.connect_timeout = web.connect_timeout;
  o.timeout = web.total_timeout;
  o.max_body = http::kJsonAnswerLimit;
  return o;
}

}  // namespace

// The static makes this one gate for the whole process, built on first use. Its one-second
// interval matches the request rate MusicBrainz asks clients to keep.
RequestGate& musicbrainz_gate() {
  static RequestGate gate(std::chrono::milliseconds(1000));
  return gate;
}

// Each default address serves as its own fallback, so an override changes one service and leaves
// the others and the timeouts alone.
WebServices WebServices::from_env() {
  WebServices w;
  w.musicbrainz = env_base("TAMBREL_MUSICBRAINZ_URL", w.musicbrainz);
  w.coverart = env_base("TAMBREL_COVERARTARCHIVE_URL", w.coverart);
  w.lrclib = env_base("TAMBREL_LRCLIB_URL", w.lrclib);
  return w;
}

// The encoding of HTML forms: a space becomes "+", "*" stays and "~" is escaped, so "A/B live"
// gives A%2FB+live. Reserving three times the length covers the worst case, in which every byte is
// escaped.
std::string form_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      put_escaped(out, c);
  }
  return out;
}

// Unlike form_encode, this writes a space as %20, keeps "~" and escapes "*", so the two are not
// interchangeable.
std::string percent_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      put_escaped(out, c);
  }
  return out;
}

// Keeps the order of the pairs. An empty value still yields "key=", and keys are encoded as values
// are.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode(k);
    out += '=';
    out += form_encode(v);
  }
  return out;
}

// Title A "B" and artist C give release:"A \"B\"" AND artist:"C". The result is still plain text:
// form_query encodes it afterwards, so it must not be encoded here.
std::string release_search_text(std::string_view title, std::string_view artist) {
  std::string out = "release:\"";
  escape_phrase(out, title);
  out += "\" AND artist:\"";
  escape_phrase(out, artist);
  out += '"';
  return out;
}

// Accepts the 8-4-4-4-12 form of hex digits in either case, which puts hyphens at offsets 8, 13,
// 18 and 23. An accepted id holds no slash or question mark and can stand in a URL path unescaped.
bool is_mbid(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The path must begin with a slash and the query must already be encoded, since both are joined as
// they are. The texts give the caller's wording for the three kinds of failure: bad status, bad
// body and no answer.
Result<Json> musicbrainz_get(const WebServices& web, const std::string& path, const std::string& query,
                             const RequestTexts& texts) {
  const std::string url = web.musicbrainz + path + (query.empty() ? "" : "?" + query);
  const auto opts = lookup_options(web);
  auto send = [&] { return http::http_get(url, opts); };
  // Only the request itself runs inside the gate; parsing happens after it. Without a gate the
  // request is sent directly.
  auto got = web.mb_gate ? web.mb_gate->run(send) : send();
  if (!got) {
    const auto& f = got.failure();
    // The head had come: a failed status is reported as such before the body's fate.
    if (f.kind == http::GetFailureKind::Body && f.status >= 400 && f.status <= 599)
      return Error(std::string(texts.status) + http::status_error_text(f.status, f.url));
    if (f.kind == http::GetFailureKind::Body) return Error(std::string(texts.body) + f.text());
    return Error(std::string(texts.no_answer) + f.text());
  }
  const http::Response& r = got.value();
  // Statuses outside 400 to 599 go on to the JSON parse, which then decides.
  if (r.status >= 400 && r.status <= 599)
    return Error(std::string(texts.status) + http::status_error_text(r.status, r.url));
  Json j = Json::parse(r.body, nullptr, false);
  if (j.is_discarded()) return Error(std::string(texts.body) + std::string(http::kDecodeErrorText));
  return j;
}

// Judges by the leading bytes, not by a name or header. The length is tested before each
// comparison, and for WebP bytes 4 to 7, the size field of the RIFF header, are skipped.
std::optional<std::string_view> image_type(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1A\n") return "image/png";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

// The group id goes into the path unescaped, so callers must have tested it with is_mbid. The
// request does not pass through the MusicBrainz gate, as it goes to another service.
Result<std::string> front_cover_get(const WebServices& web, const std::string& group_id) {
  const std::string url = web.coverart + "/release-group/" + group_id + "/front-500";
  auto opts = lookup_options(web);
  opts.max_body = kMaxCoverBytes;
  auto got = http::http_get(url, opts);
  auto status_text = [](int status) {
    return Error("no cover art on the Cover Art Archive (status " + http::status_line_text(status) + ")");
  };
  if (!got) {
    const auto& f = got.failure();
    // Here a status outside 200 to 299 counts as no cover, a stricter test than the one in
    // musicbrainz_get.
    if (f.kind == http::GetFailureKind::Body && (f.status < 200 || f.status > 299))
      return status_text(f.status);
    if (f.kind == http::GetFailureKind::Body) return Error("reading cover art failed: " + f.text());
    return Error("cover art request failed: " + f.text());
  }
  const http::Response& r = got.value();
  if (r.status < 200 || r.status > 299) return status_text(r.status);
  // Only a picture is stored: an error page or an empty answer never becomes the album's cover.
  if (!image_type(r.body)) return Error("reading cover art failed: the answer is not an image");
  return r.body;
}

}  // namespace tb::app
