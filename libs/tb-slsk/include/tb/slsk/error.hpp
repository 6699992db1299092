// SlskError: the error of every call to the slskd daemon, and SlskResult, a value or that error.
// The display text is what callers log and what commands answer the interface.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tb/base/http.hpp"
#include "tb/base/result.hpp"

namespace tb::slsk {

class SlskError {
 public:
  enum class Kind { Http, Api, Timeout, SearchFailed, Config };

  // `text`: the HTTP client's error text ("error sending request for url (…)"); `transport` says which
  // failure it was, when there was one (a request that could not be built has Build).
  static SlskError http(std::string text, std::optional<tb::http::FailureKind> transport) {
    SlskError e(Kind::Http, std::move(text));
    e.transport_ = transport;
    return e;
  }
  static SlskError api(std::string text) { return SlskError(Kind::Api, std::move(text)); }
  // An Api error for an answer with a status outside 200..299.
  static SlskError api_status(int status, std::string text) {
    SlskError e(Kind::Api, std::move(text));
    e.status_ = status;
    return e;
  }
  static SlskError timeout() { return SlskError(Kind::Timeout, {}); }
  static SlskError search_failed(std::string text) { return SlskError(Kind::SearchFailed, std::move(text)); }
  static SlskError config(std::string text) { return SlskError(Kind::Config, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  // The variant's payload ("" for Timeout).
  const std::string& text() const noexcept { return text_; }
  // For Http: the transport failure behind it.
  std::optional<tb::http::FailureKind> transport() const noexcept { return transport_; }
  // For Api errors of a failure status: that status (404, 429 …); 0 otherwise.
  int status() const noexcept { return status_; }

  // "http error: …", "slskd api error: …", "request timed out", "search failed: …",
  // "configuration error: …".
  std::string display() const;
  // The diagnostic form: the variant's name and its payload in parentheses ("Api(…)", "Timeout").
  std::string debug() const;
  // As a tb::Error whose text is the display text.
  tb::Error to_error() const { return tb::Error(display()); }

 private:
  SlskError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  std::optional<tb::http::FailureKind> transport_;
  int status_ = 0;
};

template <typename T>
class [[nodiscard]] SlskResult {
 public:
  SlskResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}          // NOLINT: implicit by design
  SlskResult(SlskError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const SlskError& error() const& { return std::get<1>(v_); }
  SlskError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, SlskError> v_;
};

template <>
class [[nodiscard]] SlskResult<void> {
 public:
  SlskResult() = default;
  SlskResult(SlskError e) : e_(std::move(e)) {}  // NOLINT
  bool ok() const noexcept { return !e_; }
  explicit operator bool() const noexcept { return ok(); }
  const SlskError& error() const& { return *e_; }
  SlskError&& error() && { return std::move(*e_); }

 private:
  std::optional<SlskError> e_;
};

}  // namespace tb::slsk
