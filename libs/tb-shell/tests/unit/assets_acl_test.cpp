// The asset table (fallback chain with its log lines, Brotli) and the permission table.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "acl.hpp"
#include "tb/base/log.hpp"
#include "tb/shell/shell.hpp"

using tb::shell::EmbeddedAsset;

namespace {

// Packs a text as an asset table would hold it. The spare 16 bytes only widen the buffer, and the
// final resize cuts it to the length the encoder reported.
std::string br(std::string_view in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  std::size_t n = out.size();
  BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// Captures log lines for as long as it lives. The installed writer holds a pointer to this object,
// so an instance has to stay where it was built and only one can be in effect at a time.
struct Logs {
  std::vector<std::string> lines;
  Logs() {
    tb::log::set_writer_for_tests([this](std::string_view l) { lines.emplace_back(l); });
  }
  // Takes the writer out before `lines` is destroyed. A later log line would otherwise be written
  // through a dangling pointer.
  ~Logs() { tb::log::set_writer_for_tests(nullptr); }
  // Drops whatever precedes the message, including the log target itself. The 23 is the length of
  // "tambrel_shell::assets: ", so the two have to change together.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& l : lines) out.push_back(l.substr(l.find("tambrel_shell::assets: ") + 23));
    return out;
  }
};

// The chain tries the exact path, then the path with ".html", then its "index.html", then the root
// index, and logs one line for a step away from the request. For "/docs" the first two miss and
// "/docs/index.html" hits, so two lines are expected. "/Index.html" shows that case counts: it
// misses and still gets ".html" added. Asset bytes are empty because a lookup goes by path alone.
TEST(AssetLookup, FollowsTheFallbackChainAndLogsEachStep) {
  const EmbeddedAsset table[] = {{"/index.html", "text/html", ""},
                                 {"/about.html", "text/html", ""},
                                 {"/docs/index.html", "text/html", ""},
                                 {"/assets/app.js", "text/javascript", ""}};
  struct Case {
    std::string request, want;
    std::vector<std::string> logs;
  } cases[] = {
      {"", "/index.html", {}},
      {"/", "/index.html", {}},
      {"/index.html", "/index.html", {}},
      {"index.html", "/index.html", {}},
      {"/assets/app.js", "/assets/app.js", {}},
      {"/about", "/about.html", {"Asset `about` not found; fallback to about.html"}},
      {"/docs",
       "/docs/index.html",
       {"Asset `docs` not found; fallback to docs.html",
        "Asset `docs` not found; fallback to docs/index.html"}},
      {"/albums",
       "/index.html",
       {"Asset `albums` not found; fallback to albums.html",
        "Asset `albums` not found; fallback to albums/index.html",
        "Asset `albums` not found; fallback to index.html"}},
      {"/Index.html",
       "/index.html",
       {"Asset `Index.html` not found; fallback to Index.html.html",
        "Asset `Index.html` not found; fallback to Index.html/index.html",
        "Asset `Index.html` not found; fallback to index.html"}},
  };
  for (auto& c : cases) {
    // A new capture for each case. The previous one is destroyed at the end of its round, so no
    // lines carry over.
    Logs logs;
    const EmbeddedAsset* a = tb::shell::lookup_asset(table, c.request);
    // Stops the test on null because the next check reads through the pointer.
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(a->path, c.want) << c.request;
    // Compares whole vectors, so an extra line, a missing one or a different order fails, and
    // direct hits must log nothing.
    EXPECT_EQ(logs.messages(), c.logs) << c.request;
  }
}

// The root index is the end of the chain, so without it the result is null. An empty table gives
// null as well, even for "/".
TEST(AssetLookup, NothingWhenEvenTheIndexIsMissing) {
  const EmbeddedAsset table[] = {{"/app.js", "text/javascript", ""}};
  Logs logs;
  EXPECT_EQ(tb::shell::lookup_asset(table, "/nothing"), nullptr);
  EXPECT_EQ(tb::shell::lookup_asset({}, "/"), nullptr);
}

TEST(AssetBytes, DecodesBrotliAndRefusesDamagedStreams) {
  std::string big;
  // Since 7919 leaves 15 when divided by 26, the letters step by 15 and run a, p, e, t and so on,
  // repeating after 26. The largest product, 199999 * 7919 = 1583792081, still fits an int.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);  // > one output buffer
  // The empty text matters because its packed form is not empty: it must decode to an empty result
  // and not be taken for a failure.
  for (const std::string& text : {std::string(), std::string("<p>hi</p>"), big}) {
    std::string packed = br(text);
    auto r = tb::shell::asset_bytes({"/x", "text/html", packed});
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(*r, text);
  }
  std::string packed = br(big);
  // Half a stream has valid bytes but no end, so the decoder runs out of input. That has to be an
  // error, not a shortened text.
  std::string truncated = packed.substr(0, packed.size() / 2);
  auto t = tb::shell::asset_bytes({"/x", "text/html", truncated});
  ASSERT_FALSE(t.ok());
  // The message names the asset, so a log reader can tell which one is damaged.
  EXPECT_EQ(t.error().message(), "decompressing asset /x");
  std::string garbage = "\xff\xff\xff\xff not brotli";
  EXPECT_FALSE(tb::shell::asset_bytes({"/x", "text/html", garbage}).ok());
  // A complete stream with four bytes after it. Decoding "abc" would succeed, so this is refused
  // only if the end of the input is checked too.
  std::string trailing = br("abc") + "junk";
  EXPECT_FALSE(tb::shell::asset_bytes({"/x", "text/html", trailing}).ok());
}

// Names are matched whole. A capital letter, a trailing space, an empty command, a missing "|" or
// an extra "core:" is enough to refuse. The last row repeats a granted command under another
// window label, which shows that the grant belongs to "main".
TEST(Acl, AllowsExactlyTheGrantedShellCommandsForTheMainWindow) {
  struct Case {
    std::string label, name;
    bool allowed;
  } cases[] = {
      {"main", "plugin:event|listen", true},
      {"main", "plugin:event|unlisten", true},
      {"main", "plugin:dialog|open", true},
      {"main", "plugin:dialog|save", true},
      {"main", "plugin:dialog|message", true},
      {"main", "plugin:opener|open_url", true},
      {"main", "plugin:opener|reveal_item_in_dir", true},
      {"main", "plugin:window|title", true},
      {"main", "plugin:window|internal_toggle_maximize", true},
      {"main", "plugin:path|join", true},
      {"main", "plugin:app|version", true},
      {"main", "plugin:window|set_title", false},
      {"main", "plugin:window|close", false},
      {"main", "plugin:dialog|ask", false},
      {"main", "plugin:dialog|confirm", false},
      {"main", "plugin:core:event|listen", false},
      {"main", "plugin:opener|open_path", false},
      {"main", "plugin:event|Listen", false},
      {"main", "plugin:event|listen ", false},
      {"main", "plugin:event|", false},
      {"main", "plugin:|listen", false},
      {"main", "plugin:eventlisten", false},
      {"other", "plugin:event|listen", false},
  };
  // Uses EXPECT, so one run reports each wrong row with its label and name.
  for (auto& c : cases)
    EXPECT_EQ(tb::shell::acl::allowed(c.label, c.name), c.allowed) << c.label << " " << c.name;
}

TEST(Acl, OpenerUrlPatterns) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {{"https://example.org/a?b", true},
               {"http://127.0.0.1:1/", true},
               {"mailto:a@b.c", true},
               {"tel:+123", true},
               {"file:///etc/passwd", false},
               {"javascript:alert(1)", false},
               {"HTTPS://example.org", false},
               {"ftp://x", false},
               {"", false},
               {"https:", false},
               {" https://x", false}};
  for (auto& c : cases) EXPECT_EQ(tb::shell::acl::url_allowed(c.url), c.allowed) << c.url;
}

}  // namespace
