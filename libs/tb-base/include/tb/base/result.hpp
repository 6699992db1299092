// Errors as values: tb::Result<T> holds a value or a tb::Error whose chain of context texts grows on the
// way up. The outermost text is what a command answers; full() joins the chain with ": ".
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tb {

class Error {
 public:
  Error() = default;
  explicit Error(std::string root) { chain_.push_back(std::move(root)); }

  // Adds an outer context text; the error now answers with it.
  Error&& context(std::string text) && {
    chain_.push_back(std::move(text));
    return std::move(*this);
  }
  Error& context(std::string text) & {
    chain_.push_back(std::move(text));
    return *this;
  }

  // The outermost context text alone.
  const std::string& message() const noexcept {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
  }
  // Every text from the outermost to the root cause, joined by ": " (the "{:#}" form).
  std::string full() const {
    std::string out;
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
      if (!out.empty()) out += ": ";
      out += *it;
    }
    return out;
  }
  // The innermost (root) text.
  const std::string& root() const noexcept {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // Texts from the root cause outwards.
  const std::vector<std::string>& chain() const noexcept { return chain_; }

  // A tag the library that made the root cause may set, so that callers further up can still tell what
  // failed after contexts were added: `code` names the failure within that library (0: untagged; each
  // library keeps to its own range and reads it through its own helpers), `detail` a number that goes
  // with it (an HTTP status, say; 0: none). context() keeps both.
  Error&& tagged(int code, int detail = 0) && {
    code_ = code;
    detail_ = detail;
    return std::move(*this);
  }
  int code() const noexcept { return code_; }
  int detail() const noexcept { return detail_; }

  // The cause in a person's own words, where the code that met it knows one (a full disk, a read-only
  // folder, a missing permission, a damaged file), naming the file or folder. context() keeps it, so
  // the answer a person reads can carry it under the outermost text.
  Error&& explain(std::string words) && {
    plain_ = std::move(words);
    return std::move(*this);
  }
  Error& explain(std::string words) & {
    plain_ = std::move(words);
    return *this;
  }
  const std::string& explanation() const noexcept { return plain_; }
  // What a person is shown: the outermost text, then the plain cause when one is known.
  std::string shown() const { return plain_.empty() ? message() : message() + ": " + plain_; }

 private:
  std::vector<std::string> chain_;
  int code_ = 0;
  int detail_ = 0;
  std::string plain_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  // On failure, adds an outer context text.
  Result&& context(std::string text) && {
    if (!ok()) std::get<1>(v_).context(std::move(text));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : err_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  void value() const { assert(ok()); }
  const Error& error() const& {
    assert(!ok());
    return err_;
  }
  Error&& error() && {
    assert(!ok());
    return std::move(err_);
  }
  Result&& context(std::string text) && {
    if (failed_) err_.context(std::move(text));
    return std::move(*this);
  }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Error make_error(std::string text) {
  return Error(std::move(text));
}

}  // namespace tb

// Evaluates a Result expression; on failure returns its error (with an optional context) from the
// enclosing function, otherwise yields nothing. Use TB_TRY_ASSIGN to keep the value.
#define TB_CONCAT_INNER(a, b) a##b
#define TB_CONCAT(a, b) TB_CONCAT_INNER(a, b)

#define TB_TRY(expr)                                          \
  do {                                                        \
    auto&& tb_try_r_ = (expr);                                \
    if (!tb_try_r_.ok()) return std::move(tb_try_r_).error(); \
  } while (0)

#define TB_TRY_CTX(expr, ctx)                                              \
  do {                                                                     \
    auto&& tb_try_r_ = (expr);                                             \
    if (!tb_try_r_.ok()) return std::move(tb_try_r_).error().context(ctx); \
  } while (0)

#define TB_TRY_ASSIGN_IMPL(tmp, lhs, expr)      \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()

#define TB_TRY_ASSIGN(lhs, expr) TB_TRY_ASSIGN_IMPL(TB_CONCAT(tb_try_v_, __LINE__), lhs, expr)

#define TB_TRY_ASSIGN_CTX_IMPL(tmp, lhs, expr, ctx)          \
  auto tmp = (expr);                                         \
  if (!tmp.ok()) return std::move(tmp).error().context(ctx); \
  lhs = std::move(tmp).value()

#define TB_TRY_ASSIGN_CTX(lhs, expr, ctx) \
  TB_TRY_ASSIGN_CTX_IMPL(TB_CONCAT(tb_try_v_, __LINE__), lhs, expr, ctx)
