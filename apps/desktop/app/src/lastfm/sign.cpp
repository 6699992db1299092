// Signing and encoding of Last.fm requests: pure functions over the parameter map.
#include <openssl/evp.h>

#include <cstdlib>

#include "tb/app/lastfm/lastfm.hpp"

namespace tb::app {

namespace {

// Lower-case hex, two digits per byte with the high half first, so the byte 0x0a gives "0a" and
// the 16 bytes of an MD5 digest give 32 characters.
std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

// WHATWG form encoding of one name or value: ASCII alphanumerics and "*-._" kept, space as "+", every
// other byte as %XX (upper-case hex).
void form_encode(std::string& out, std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  // Unsigned, because a negative char would index outside the hex table. The two UTF-8 bytes of
  // "é" come out as "%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
}

}  // namespace

// Joins names and values in the map's order with no separators, then the secret: a=1 and b=2 with
// the secret "s" hash the text "a1b2s". The raw values are signed, not their form-encoded text.
std::string lastfm_sign(const LastfmParams& params, std::string_view secret) {
  std::string text;
  for (const auto& [name, value] : params) {
    text += name;
    text += value;
  }
  text += secret;
  return md5_hex(text);
}

// The signature is computed before api_sig and format are added, so it covers neither. Call it
// once per map: a second call would sign those two as well.
void lastfm_sign_in_place(LastfmParams& params, std::string_view secret) {
  std::string sig = lastfm_sign(params, secret);
  params["api_sig"] = std::move(sig);
  params["format"] = "json";
}

// The "&" and "=" between fields stay raw while those inside a value are encoded, so "AC/DC" under
// artist gives "artist=AC%2FDC".
std::string lastfm_form_body(const LastfmParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    form_encode(out, name);
    out.push_back('=');
    form_encode(out, value);
  }
  return out;
}

// The inner hash enters as its hex text, not as raw bytes.
std::string lastfm_auth_token(std::string_view username, std::string_view password) {
  return md5_hex(std::string(username) + md5_hex(password));
}

std::string lastfm_endpoint() {
  const char* base = std::getenv("TAMBREL_LASTFM_URL");
  // An empty variable counts as unset. Trailing slashes are cut so that the path is joined with
  // exactly one.
  std::string b = base && *base ? base : "https://ws.audioscrobbler.com";
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/2.0/";
}

}  // namespace tb::app
