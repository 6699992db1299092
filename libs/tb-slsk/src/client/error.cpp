/*
 * Builds the client's errors and takes them apart again. The kind is stored as the error's code,
 * and the detail's meaning depends on it: a status for Api, a shifted failure kind for Http,
 * otherwise 0. Building and reading share one table of words, so the prefix that make adds is the
 * one error_text cuts off.
 */
#include "tb/slsk/error.hpp"

#include <utility>

namespace tb::slsk {

namespace {

struct KindWords {
  ErrorKind kind;
  const char* prefix;  // what the display text starts with
  const char* name;    // the diagnostic form's name
};

// A kind needs a row here before make may be called with it, since make uses the lookup's result
// unchecked.
constexpr KindWords kWords[] = {
    {ErrorKind::Http, "http error: ", "Http"},
    {ErrorKind::Api, "slskd api error: ", "Api"},
    {ErrorKind::Timeout, "request timed out", "Timeout"},
    {ErrorKind::SearchFailed, "search failed: ", "SearchFailed"},
    {ErrorKind::Config, "configuration error: ", "Config"},
};

const KindWords* words_of(ErrorKind k) {
  for (const auto& w : kWords)
    if (w.kind == k) return &w;
  // Null is how error_kind recognizes an error whose code is none of these kinds.
  return nullptr;
}

tb::Error make(ErrorKind k, std::string text, int detail = 0) {
  std::string shown = words_of(k)->prefix;
  // The Timeout prefix is already the whole message.
  if (k != ErrorKind::Timeout) shown += text;
  return tb::Error(std::move(shown)).tagged(static_cast<int>(k), detail);
}

}  // namespace

tb::Error http_error(std::string text, std::optional<tb::http::FailureKind> transport) {
  // 0 means "no transport failure", so the failure kinds are stored one up.
  return make(ErrorKind::Http, std::move(text), transport ? static_cast<int>(*transport) + 1 : 0);
}
tb::Error api_error(std::string text) {
  return make(ErrorKind::Api, std::move(text));
}
tb::Error api_status_error(int status, std::string text) {
  return make(ErrorKind::Api, std::move(text), status);
}
tb::Error timeout_error() {
  return make(ErrorKind::Timeout, {});
}
tb::Error search_failed_error(std::string text) {
  return make(ErrorKind::SearchFailed, std::move(text));
}
tb::Error config_error(std::string text) {
  return make(ErrorKind::Config, std::move(text));
}

std::optional<ErrorKind> error_kind(const tb::Error& e) noexcept {
  auto k = static_cast<ErrorKind>(e.code());
  if (words_of(k) == nullptr) return std::nullopt;
  return k;
}

// 0 also covers Api errors made without a status, such as malformed answers, so it means "no
// status known".
int error_status(const tb::Error& e) noexcept {
  return error_kind(e) == ErrorKind::Api ? e.detail() : 0;
}

std::optional<tb::http::FailureKind> error_transport(const tb::Error& e) noexcept {
  if (error_kind(e) != ErrorKind::Http || e.detail() == 0) return std::nullopt;
  // Undoes the shift made in http_error: a stored 1 is failure kind 0.
  return static_cast<tb::http::FailureKind>(e.detail() - 1);
}

// Cuts by length: "slskd api error: 404 Not Found" gives "404 Not Found". Timeout has no text of
// its own and gives an empty string; a foreign error gives its root text.
std::string error_text(const tb::Error& e) {
  auto k = error_kind(e);
  if (!k || *k == ErrorKind::Timeout) return k ? std::string() : e.root();
  return e.root().substr(std::string(words_of(*k)->prefix).size());
}

// An Api error with the text x is shown as Api(x), a timeout as the bare name.
std::string error_debug(const tb::Error& e) {
  auto k = error_kind(e);
  if (!k) return e.full();
  if (*k == ErrorKind::Timeout) return "Timeout";
  return std::string(words_of(*k)->name) + "(" + error_text(e) + ")";
}

}  // namespace tb::slsk
