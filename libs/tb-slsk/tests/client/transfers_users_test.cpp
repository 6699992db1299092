// The client's calls for uploads, browsing and taking downloads off the daemon's list, against the
// daemon's stand-in.
#include <gtest/gtest.h>

#include "shown.hpp"
#include "tb/slsk/calls.hpp"
#include "tb/slsk/downloads.hpp"
#include "tb/slsk/search.hpp"
#include "tb/slsk/uploads.hpp"
#include "tb/slsk/users.hpp"
#include "testing/standin.hpp"

using namespace std::chrono_literals;
using namespace tb::slsk;
using standin_testing::Config;
using standin_testing::json;
using standin_testing::Standin;

namespace {

// Two downloads that do not end by themselves are queued, so the test decides when one ends: a
// wait on the first must time out, and after its cancellation the same wait must succeed and leave
// the second alone.
TEST(SlskdRemoval, WaitsForTheEndThenRemovesAndGivesUpInTime) {
  Config c;
  c.scenario = {{"peers", {{"slow", {{"transfer", "stall"}}}}}};
  Standin d(c);
  ASSERT_TRUE(d.ready());
  auto cl = SlskdClient::for_port(d.port(), d.api_key());
  ASSERT_TRUE(enqueue_downloads(cl, "slow", {{"S\\a.flac", 10}, {"S\\b.flac", 10}}).ok());
  std::vector<Transfer> list;
  // The list is kept outside the predicate because the ids are needed below. The size is tested
  // before list[1] is read, and a failed call leaves the previous list in place for the next try.
  ASSERT_TRUE(d.wait_state([&](const json&) {
    auto l = list_downloads(cl);
    if (l.ok()) list = *l;
    return list.size() == 2 && list[1].state == "Queued, Remotely";
  }));
  // Never cancelled: it never ends, and the removal gives up.
  EXPECT_EQ(shown(remove_download_when_ended(cl, "slow", list[0].id, 300ms)), "request timed out");
  // Cancelled: removed once ended; a download the daemon does not know counts as gone.
  ASSERT_TRUE(cancel_download(cl, "slow", list[0].id).ok());
  ASSERT_TRUE(remove_download_when_ended(cl, "slow", list[0].id).ok());
  EXPECT_TRUE(remove_download_when_ended(cl, "slow", "00000000-0000-4000-8000-000000000000").ok());
  auto after = list_downloads(cl);
  ASSERT_TRUE(after.ok());
  // The unknown id above removed nothing else, so b is the one left.
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].filename, "S\\b.flac");
  // Every ended download at once; one still running stays.
  ASSERT_TRUE(remove_completed_downloads(cl).ok());
  // b was never cancelled and so has not ended, which is why the bulk removal leaves it.
  EXPECT_EQ(list_downloads(cl)->size(), 1u);
}

TEST(SlskdUploads, CancelSendsBothSegmentsEncoded) {
  Config c;
  // The user name holds a space and a slash, the characters that would break a path if sent as
  // they are.
  c.scenario = {{"uploads", json::array({{{"username", "a b/c"}, {"filename", "M\\x.flac"}, {"size", 9}}})}};
  Standin d(c);
  ASSERT_TRUE(d.ready());
  auto cl = SlskdClient::for_port(d.port(), d.api_key());
  std::vector<Transfer> ups;
  ASSERT_TRUE(d.wait_state([&](const json&) {
    auto l = list_uploads(cl);
    if (l.ok()) ups = *l;
    return ups.size() == 1;
  }));
  ASSERT_TRUE(cancel_upload(cl, "a b/c", ups[0].id).ok());
  // The slash must travel as %2F: a plain one would split the name into two segments and shift the
  // id to the wrong place.
  EXPECT_EQ(d.requests("/api/v0/transfers/uploads/")[0]["target"],
            "/api/v0/transfers/uploads/a%20b%2Fc/" + ups[0].id);
  // An id the daemon refuses still goes out, as the UTF-8 bytes C3 A9 in percent form, and the
  // text of the 400 answer comes back in the error.
  EXPECT_EQ(shown(cancel_upload(cl, "a", "é")),
            "slskd api error: 400 Bad Request: The value 'é' is not valid.");
  EXPECT_EQ(d.requests("/api/v0/transfers/uploads/a/")[0]["target"], "/api/v0/transfers/uploads/a/%C3%A9");
}

TEST(SlskdBrowse, ASlowShareIsStillAnswered) {
  Config c;
  // The fault holds the answer back for 31 seconds, so this test takes at least that long.
  c.scenario = {
      {"peers", {{"big", {{"files", json::array({{{"filename", "M\\A\\1.flac"}, {"size", 1}}})}}}}},
      {"faults",
       json::array({{{"method", "GET"}, {"path", "/api/v0/users/big/browse"}, {"delay_ms", 31000}}})}};
  Standin d(c);
  ASSERT_TRUE(d.ready());
  auto cl = SlskdClient::for_port(d.port(), d.api_key());
  // Longer than an ordinary request may take.
  auto r = browse_user(cl, "big");
  ASSERT_TRUE(r.ok()) << shown(r);
  EXPECT_EQ((*r)["directories"][0]["name"], "M\\A");
  // The caller's 200 ms replace the long default and run out well before the delay does. rfind
  // from position 0 compares just the start of the message.
  EXPECT_EQ(shown(browse_user(cl, "big", 200ms)).rfind("http error: ", 0), 0u);
}

}  // namespace
