// One signed Last.fm request: POST of the form body, the answer read as JSON whatever the status.
#include <charconv>
#include <limits>

#include "lastfm_answer.hpp"
#include "tb/app/lastfm/lastfm.hpp"
#include "tb/base/http.hpp"
#include "tb/base/utf8.hpp"

namespace tb::app {

namespace {
constexpr std::string_view kErrorPrefix = "last.fm error ";
}

Result<Json> lastfm_answer(long status, std::string_view body) {
  Json v = Json::parse(body, nullptr, false);
  if (v.is_discarded()) {
    // The reader's own text is what nlohmann reports; rerun with exceptions to get it.
    std::string why = "expected a JSON value";
    try {
      Json again = Json::parse(body);
      (void)again;
    } catch (const std::exception& e) {
      why = e.what();
    }
    return Error(utf8::outside_text(why)).context("invalid last.fm response");
  }
  const bool has_error = v.is_object() && v.contains("error");
  if (status >= 200 && status <= 299 && !has_error) return v;
  int64_t code = 0;
  std::string message = "unknown";
  if (v.is_object()) {
    if (auto it = v.find("error"); it != v.end() && (it->is_number_integer() || it->is_number_unsigned())) {
      if (it->is_number_unsigned()) {
        uint64_t u = it->get<uint64_t>();
        code = u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
      } else {
        code = it->get<int64_t>();
      }
    }
    // The service's own words, cut and escaped: they end up in an answer the page shows.
    if (auto it = v.find("message"); it != v.end() && it->is_string())
      message = utf8::outside_text(it->get_ref<const std::string&>());
  }
  return Error(std::string(kErrorPrefix) + std::to_string(code) + ": " + message);
}

int64_t lastfm_error_code(const Error& e) noexcept {
  const std::string& root = e.root();
  if (e.chain().size() != 1 || root.rfind(kErrorPrefix, 0) != 0) return 0;
  int64_t code = 0;
  const char* first = root.data() + kErrorPrefix.size();
  auto [ptr, ec] = std::from_chars(first, root.data() + root.size(), code);
  if (ec != std::errc() || ptr == first || *ptr != ':') return 0;
  return code;
}

Result<Json> lastfm_request(const LastfmParams& params) {
  http::Request req;
  req.method = "POST";
  req.url = lastfm_endpoint();
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.body = lastfm_form_body(params);
  req.connect_timeout = std::chrono::seconds(10);
  req.timeout = std::chrono::seconds(30);
  req.max_body = http::kJsonAnswerLimit;
  auto r = http::send(req);
  if (!r) {
    const http::Failure& f = r.failure();
    // The address only: the body (session key, signature) never reaches a message.
    return Error(std::string(http::describe(f.kind)) + ": " + f.message).context("last.fm request failed");
  }
  return lastfm_answer(r->status, r->body);
}

}  // namespace tb::app
