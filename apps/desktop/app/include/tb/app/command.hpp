// The command interface: every call of the page reaches its logic through one entry of the command table.
// An entry names the command, says whether it runs on the command thread (Sync) or as a task on the async
// runtime (Async), lists its parameters in reading order and points at a typed handler. The parameter list
// is the one the handler is called with, so what the table declares is exactly what gets read.
//
//   Result<Json> track_set_rating(AppState& st, int64_t id, uint32_t rating);
//   cmd::command<track_set_rating>("track_set_rating", Exec::Sync, Owner::editing,
//                                  cmd::State{}, cmd::Integer{"id"}, cmd::Count{"rating"})
//
// A handler returns Result<T> (or a plain T): void answers null, Json answers itself, anything else is
// converted with nlohmann's to_json. An error answers its outermost context text (Error::message()).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"

namespace tb::shell {
class App;
}

namespace tb::app {

struct AppState;

enum class Exec : uint8_t { Sync, Async };

// The subsystem that owns a command. Each name is also its source folder (src/<name>/), its command
// groups (<name>_commands, <name>_<topic>_commands) and the interface's feature folder and command
// group, so the enumerators are spelt exactly as those names.
enum class Owner : uint8_t {
  core,       // application-level commands (src/core, scan glue in src/scan)
  player,     // queue, transport, sound settings
  library,    // browse and search, folder tree, duplicates, art, lyrics
  editing,    // ratings, tag editor, library match, organiser, renames, downloads folder
  playlists,  // playlists, smart playlists, M3U, iTunes import, backup
  metadata,   // MusicBrainz, Cover Art Archive, LRCLIB
  daemon,     // slskd settings, update, privacy ip check
  session,    // Soulseek session, wishlist, search history
  soulseek,   // Soulseek commands, one group per topic
  parties,    // listening parties
  lastfm,     // Last.fm
};
// "core", "player", ... as listed above.
std::string_view owner_name(Owner o) noexcept;

// The argument kinds a named parameter can have; names as in arg_kind_name().
enum class ArgKind : uint8_t {
  Text,
  OptText,
  Integer,
  Count,
  OptCount,
  SmallCount,
  Index,
  OptIndex,
  OptSize,
  Real,
  ShortReal,
  Flag,
  OptFlag,
  IntegerList,
  TextList,
  ShortRealList,
  Record,
  RecordList,
};
// "text", "optional text", "integer", "count", ... "record list".
std::string_view arg_kind_name(ArgKind k) noexcept;

enum class ParamRole : uint8_t { Handle, State, Arg };

struct ParamSpec {
  ParamRole role = ParamRole::Arg;
  ArgKind kind = ArgKind::Text;
  std::string_view key;  // "state" for the state parameter, empty for the handle
};

// One call as the handler reads it. `app` is null only in tests and benchmarks that run commands without
// a shell; they hand the state in `state`, which then stands for the registered one.
struct Call {
  shell::App* app = nullptr;
  std::string_view name;
  const Json& args;
  bool bytes_payload = false;
  std::shared_ptr<AppState> state = nullptr;
};

// The argument readers. Each looks its key up in the call's arguments and fails with the whole answer
// text, "invalid args `<key>` for command `<name>`: <cause>".
namespace args {
Result<std::string> text(const Call& c, std::string_view key);
Result<std::optional<std::string>> opt_text(const Call& c, std::string_view key);
Result<int64_t> integer(const Call& c, std::string_view key);
Result<uint32_t> count(const Call& c, std::string_view key);
Result<std::optional<uint32_t>> opt_count(const Call& c, std::string_view key);
Result<uint16_t> small_count(const Call& c, std::string_view key);
Result<uint64_t> index(const Call& c, std::string_view key);
Result<std::optional<uint64_t>> opt_index(const Call& c, std::string_view key);
Result<std::optional<uint64_t>> opt_size(const Call& c, std::string_view key);
Result<double> real(const Call& c, std::string_view key);
Result<float> short_real(const Call& c, std::string_view key);
Result<bool> flag(const Call& c, std::string_view key);
Result<std::optional<bool>> opt_flag(const Call& c, std::string_view key);
Result<std::vector<int64_t>> integer_list(const Call& c, std::string_view key);
Result<std::vector<std::string>> text_list(const Call& c, std::string_view key);
Result<std::vector<float>> short_real_list(const Call& c, std::string_view key);
// The raw JSON value of a record argument (present and not null); the record's own reader takes over.
Result<const Json*> record_value(const Call& c, std::string_view key);
// The raw elements of a record-list argument (an array).
Result<const Json*> record_list_value(const Call& c, std::string_view key);

// The answer text for a failed argument, and for a record whose own reader failed.
std::string invalid_args_text(std::string_view name, std::string_view key, std::string_view cause);
}  // namespace args

// Looks the registered AppState up; fails naming the parameter `state` when none is registered yet.
Result<std::shared_ptr<AppState>> lookup_state(const Call& c);
// The same for handlers that take the application handle and reach the state through it: the answer
// when none is registered is the same text as for a declared state parameter.
Result<std::shared_ptr<AppState>> require_state(shell::App& app, std::string_view command_name);

// Records passed as arguments are read by their owning subsystem: specialise this with
//   static Result<T> read(const Json& v);   // the error's full() becomes the cause text
template <typename T>
struct RecordReader;

namespace cmd {

// Parameter descriptors. `stored` is what is kept between reading and the call; `pass` hands it on.
struct Handle {
  static constexpr ParamSpec spec(const Handle&) { return {ParamRole::Handle, ArgKind::Text, {}}; }
  using stored = shell::App*;
  static Result<stored> read(const Call& c, std::string_view) { return c.app; }
  static shell::App& pass(stored p) { return *p; }
};
struct State {
  static constexpr ParamSpec spec(const State&) { return {ParamRole::State, ArgKind::Text, "state"}; }
  using stored = std::shared_ptr<AppState>;
  static Result<stored> read(const Call& c, std::string_view) { return lookup_state(c); }
  static AppState& pass(const stored& p) { return *p; }
};

#define TB_APP_ARG_KIND(Name, Kind, Type, reader)                                                     \
  struct Name {                                                                                       \
    std::string_view key;                                                                             \
    static constexpr ParamSpec spec(const Name& n) { return {ParamRole::Arg, ArgKind::Kind, n.key}; } \
    using stored = Type;                                                                              \
    static Result<stored> read(const Call& c, std::string_view k) { return args::reader(c, k); }      \
    static stored&& pass(stored& v) { return std::move(v); }                                          \
  };
TB_APP_ARG_KIND(Text, Text, std::string, text)
TB_APP_ARG_KIND(OptText, OptText, std::optional<std::string>, opt_text)
TB_APP_ARG_KIND(Integer, Integer, int64_t, integer)
TB_APP_ARG_KIND(Count, Count, uint32_t, count)
TB_APP_ARG_KIND(OptCount, OptCount, std::optional<uint32_t>, opt_count)
TB_APP_ARG_KIND(SmallCount, SmallCount, uint16_t, small_count)
TB_APP_ARG_KIND(Index, Index, uint64_t, index)
TB_APP_ARG_KIND(OptIndex, OptIndex, std::optional<uint64_t>, opt_index)
TB_APP_ARG_KIND(OptSize, OptSize, std::optional<uint64_t>, opt_size)
TB_APP_ARG_KIND(Real, Real, double, real)
TB_APP_ARG_KIND(ShortReal, ShortReal, float, short_real)
TB_APP_ARG_KIND(Flag, Flag, bool, flag)
TB_APP_ARG_KIND(OptFlag, OptFlag, std::optional<bool>, opt_flag)
TB_APP_ARG_KIND(IntegerList, IntegerList, std::vector<int64_t>, integer_list)
TB_APP_ARG_KIND(TextList, TextList, std::vector<std::string>, text_list)
TB_APP_ARG_KIND(ShortRealList, ShortRealList, std::vector<float>, short_real_list)
#undef TB_APP_ARG_KIND

// A record argument of type T (read by RecordReader<T>).
template <typename T>
struct Record {
  std::string_view key;
  static constexpr ParamSpec spec(const Record& n) { return {ParamRole::Arg, ArgKind::Record, n.key}; }
  using stored = T;
  static Result<stored> read(const Call& c, std::string_view k) {
    auto v = args::record_value(c, k);
    if (!v) return std::move(v).error();
    auto r = RecordReader<T>::read(**v);
    if (!r) return Error(args::invalid_args_text(c.name, k, r.error().full()));
    return std::move(r).value();
  }
  static stored&& pass(stored& v) { return std::move(v); }
};
// A list of records of type T, in order; one bad element fails the whole argument.
template <typename T>
struct RecordList {
  std::string_view key;
  static constexpr ParamSpec spec(const RecordList& n) {
    return {ParamRole::Arg, ArgKind::RecordList, n.key};
  }
  using stored = std::vector<T>;
  static Result<stored> read(const Call& c, std::string_view k) {
    auto v = args::record_list_value(c, k);
    if (!v) return std::move(v).error();
    stored out;
    out.reserve((*v)->size());
    for (const auto& el : **v) {
      auto r = RecordReader<T>::read(el);
      if (!r) return Error(args::invalid_args_text(c.name, k, r.error().full()));
      out.push_back(std::move(r).value());
    }
    return out;
  }
  static stored&& pass(stored& v) { return std::move(v); }
};

}  // namespace cmd

inline constexpr std::size_t kMaxParams = 8;
using Handler = Result<Json> (*)(const Call&, std::span<const ParamSpec>);

struct Command {
  std::string_view name;  // 8 to 26 bytes, lower case with underscores
  Exec exec = Exec::Sync;
  Owner owner = Owner::core;
  std::array<ParamSpec, kMaxParams> param_array{};
  uint8_t param_count = 0;
  Handler handler = nullptr;

  std::span<const ParamSpec> params() const noexcept { return {param_array.data(), param_count}; }
};

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename R>
Result<Json> to_answer(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, Status>) {
    if (!r.ok()) return std::move(r).error();
    return Json(nullptr);
  } else if constexpr (requires {
                         typename T::value_type;
                         requires std::is_same_v<T, Result<typename T::value_type>>;
                       }) {
    if (!r.ok()) return std::move(r).error();
    return to_answer(std::move(r).value());
  } else if constexpr (is_optional<T>::value) {
    if (!r) return Json(nullptr);
    return to_answer(std::move(*r));
  } else if constexpr (std::is_same_v<T, Json>) {
    return std::forward<R>(r);
  } else {
    return Json(std::forward<R>(r));
  }
}

template <auto Fn, typename... P, std::size_t... I>
Result<Json> run_typed([[maybe_unused]] const Call& c, [[maybe_unused]] std::span<const ParamSpec> specs,
                       std::index_sequence<I...>) {
  std::tuple<std::optional<typename P::stored>...> vals;
  std::optional<Error> err;
  // Parameters are read in declared order; the first failure answers and nothing after it is read.
  auto step = [&]<std::size_t J>() {
    if (err) return;
    using PJ = std::tuple_element_t<J, std::tuple<P...>>;
    auto r = PJ::read(c, specs[J].key);
    if (!r) {
      err = std::move(r).error();
      return;
    }
    std::get<J>(vals).emplace(std::move(r).value());
  };
  (step.template operator()<I>(), ...);
  (void)step;
  if (err) return std::move(*err);
  if constexpr (std::is_void_v<decltype(std::invoke(Fn, P::pass(*std::get<I>(vals))...))>) {
    std::invoke(Fn, P::pass(*std::get<I>(vals))...);
    return Json(nullptr);
  } else {
    return to_answer(std::invoke(Fn, P::pass(*std::get<I>(vals))...));
  }
}

template <auto Fn, typename... P>
Result<Json> run(const Call& c, std::span<const ParamSpec> specs) {
  return run_typed<Fn, P...>(c, specs, std::index_sequence_for<P...>{});
}

}  // namespace detail

namespace cmd {
// Builds a table entry; the handler's signature must take the parameters' values in the same order.
template <auto Fn, typename... P>
constexpr Command command(std::string_view name, Exec exec, Owner owner, P... p) {
  static_assert(sizeof...(P) <= kMaxParams, "too many parameters for one command");
  static_assert(std::is_invocable_v<decltype(Fn), decltype(P::pass(std::declval<typename P::stored&>()))...>,
                "the handler's signature does not match the declared parameter list");
  Command c;
  c.name = name;
  c.exec = exec;
  c.owner = owner;
  c.param_array = {P::spec(p)...};
  c.param_count = static_cast<uint8_t>(sizeof...(P));
  c.handler = &detail::run<Fn, P...>;
  return c;
}
}  // namespace cmd

// The one command table, joined from every subsystem's group (src/core/command_table.cpp).
std::span<const Command> command_table();

// Exact name match: length 8..26, then byte comparison with the names of that length. Allocates nothing.
const Command* find_command(std::string_view name) noexcept;

// A daemon call's failure as the page is told it: plain words instead of the daemon's address and the
// transport's text (those are in the log); other failures as they are.
std::string plain_daemon_failure(const Error& e);

// Runs a matched command's handler (reading its parameters) and turns a thrown exception into an error;
// the page's answer to a daemon call's failure is plain_daemon_failure's.
Result<Json> run_command(const Command& c, const Call& call) noexcept;

}  // namespace tb::app
