// toml++ stays inside this file (built header-only with the TOML 1.1 features; see deps.cmake).
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>

#include <toml++/toml.h>

#include "config/secrets.hpp"
#include "config/toml_text.hpp"
#include "tb/base/fs.hpp"
#include "tb/base/log.hpp"
#include "tb/base/utf8.hpp"
#include "tb/core/config/config.hpp"

namespace tb::config {

namespace {

// Turns a TOML settings file into an AppConfig: the text is read and checked as UTF-8, parsed into
// a tree, and mapped onto a config that already holds the defaults, so a key the file leaves out
// keeps its default. Each record is described by a list of Field entries, built from the settings'
// own C++ types, and read_record walks a table or an array through that list. Readers pass the
// dotted or indexed path of the value along, which gives errors their place and decides whether a
// value may be quoted. Secrets still unset after that are asked of the credential store, in the
// last stage of load_config.
constexpr std::string_view kLogTarget = "tambrel_lib::config";

// ---- reading the file -------------------------------------------------------------------------------

enum class ReadOutcome { Text, Missing };

// Appends to `out`, so the caller passes an empty string. Only ENOENT counts as Missing, which
// load_config answers with the defaults; any other failure, such as no permission or a directory
// in the file's place, is an error, so an existing but unreadable file does not pass for an absent
// one.
Result<ReadOutcome> read_file(const std::filesystem::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome::Missing;
    return make_error(fs::os_error(errno));
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read before any byte arrived is no failure; the same read is
      // tried again.
      if (errno == EINTR) continue;
      // Kept before the close, which may itself change errno.
      int e = errno;
      ::close(fd);
      return make_error(fs::os_error(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::Text;
}

// ---- value readers ----------------------------------------------------------------------------------

bool contains(const std::vector<std::string>& v, std::string_view k) {
  return std::find(v.begin(), v.end(), k) != v.end();
}

// The names of the secret settings: their dotted and positional paths ("soulseek.password",
// "soulseek[1]") and their bare keys ("password").
struct SecretNames {
  std::vector<std::string> paths;
  std::vector<std::string> keys;
};

// Built once, on first use, from the settings' own descriptions, so a setting marked as anything
// but Kept::plain is covered here without a list to maintain. The paths serve is_secret_key and
// the bare keys serve parse_error_text, which has only a line of text to go by.
const SecretNames& secret_names() {
  static const SecretNames names = [] {
    SecretNames out;
    const AppConfig c;
    for_each_section(c, [&](const char* name, const auto& section, const char*) {
      auto add = [&](const auto& fields) {
        // Counts plain settings too, because the index must equal the position in the array form:
        // a secret that is the second setting of a section is "name[1]", the same text read_record
        // builds for that element.
        size_t i = 0;
        for_each_setting(fields, [&](const char* key, const auto&, Kept kept) {
          if (kept != Kept::plain) {
            out.paths.push_back(std::string(name) + "." + key);
            out.paths.push_back(std::string(name) + "[" + std::to_string(i) + "]");
            if (!contains(out.keys, key)) out.keys.emplace_back(key);
          }
          ++i;
          return true;
        });
      };
      // An optional section may be empty in a default AppConfig and then has no fields to visit,
      // so a fresh ExternalSlskd stands in for it.
      if constexpr (requires { section.has_value(); }) {
        add(ExternalSlskd{});
      } else {
        add(section);
      }
    });
    return out;
  }();
  return names;
}

// Compares whole paths, so the readers must pass exactly the forms secret_names builds; a path
// spelled otherwise would let the value into the error text.
bool is_secret_key(std::string_view path) {
  return contains(secret_names().paths, path);
}

std::string where(const toml::node& n, std::string_view path) {
  const auto& b = n.source().begin;
  return " for key `" + std::string(path) + "` at line " + std::to_string(b.line) + " column " +
         std::to_string(b.column);
}

// What was found, in the reader's words; a secret key's value is never shown.
std::string found(const toml::node& n, std::string_view path) {
  const bool hide = is_secret_key(path);
  auto shown = [&](const char* kind, const std::string& v) {
    return hide ? std::string(kind) : std::string(kind) + " " + v;
  };
  // Arrays, tables and dates are named by kind alone; the scalar kinds add their value unless the
  // path is secret. An integer 7 where a string belongs reads "integer `7`", or just "integer" for
  // a secret key.
  switch (n.type()) {
    case toml::node_type::string:
      return shown("string", detail::toml_string(n.as_string()->get()));
    case toml::node_type::integer:
      return shown("integer", "`" + std::to_string(n.as_integer()->get()) + "`");
    case toml::node_type::floating_point:
      return shown("floating point", "`" + detail::toml_float(n.as_floating_point()->get()) + "`");
    case toml::node_type::boolean:
      return shown("boolean", n.as_boolean()->get() ? "`true`" : "`false`");
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      return "datetime";
  }
}

Error invalid_type(const toml::node& n, std::string_view path, std::string_view expected) {
  return make_error("invalid type: " + found(n, path) + ", expected " + std::string(expected) +
                    where(n, path));
}

Result<std::string> read_string(const toml::node& n, const std::string& path) {
  if (auto s = n.as_string()) return s->get();
  return invalid_type(n, path, "a string");
}

Result<std::optional<std::string>> read_opt_string(const toml::node& n, const std::string& path) {
  TB_TRY_ASSIGN(std::string s, read_string(n, path));
  return std::optional<std::string>(std::move(s));
}

Result<std::filesystem::path> read_path(const toml::node& n, const std::string& path) {
  if (auto s = n.as_string()) return std::filesystem::path(s->get());
  return invalid_type(n, path, "path string");
}

Result<bool> read_bool(const toml::node& n, const std::string& path) {
  if (auto b = n.as_boolean()) return b->get();
  return invalid_type(n, path, "a boolean");
}

template <typename T>
Result<T> read_uint(const toml::node& n, const std::string& path, std::string_view name) {
  auto i = n.as_integer();
  if (!i) return invalid_type(n, path, name);
  int64_t v = i->get();
  // The sign is tested before the cast, since a negative number turns into a huge one as uint64_t.
  // For uint16_t, 65535 passes, while 65536 and -1 are refused as "invalid value", unlike a value
  // of another type, which is "invalid type".
  if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) {
    return make_error("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(name) +
                      where(n, path));
  }
  return static_cast<T>(v);
}

Result<double> read_f64(const toml::node& n, const std::string& path) {
  if (auto f = n.as_floating_point()) return f->get();
  // TOML tells 1 from 1.0, so a whole number written without a point arrives as an integer and is
  // accepted here as well.
  if (auto i = n.as_integer()) return static_cast<double>(i->get());
  return invalid_type(n, path, "f64");
}

Result<float> read_f32(const toml::node& n, const std::string& path) {
  // Rounded to the nearest 32-bit value.
  if (auto f = n.as_floating_point()) return static_cast<float>(f->get());
  if (auto i = n.as_integer()) return static_cast<float>(i->get());
  return invalid_type(n, path, "f32");
}

template <typename T, typename F>
Result<std::vector<T>> read_seq(const toml::node& n, const std::string& path, F&& element) {
  auto a = n.as_array();
  if (!a) return invalid_type(n, path, "a sequence");
  std::vector<T> out;
  out.reserve(a->size());
  for (size_t i = 0; i < a->size(); ++i) {
    // The first element that fails ends the whole list, and its index goes into the path: the
    // third element of `a.b` is reported as `a.b[2]`.
    TB_TRY_ASSIGN(T v, element((*a)[i], path + "[" + std::to_string(i) + "]"));
    out.push_back(std::move(v));
  }
  return out;
}

auto read_paths(const toml::node& n, const std::string& path) {
  return read_seq<std::filesystem::path>(n, path, read_path);
}
auto read_strings(const toml::node& n, const std::string& path) {
  return read_seq<std::string>(n, path, read_string);
}

// ---- records ----------------------------------------------------------------------------------------

// One field of a record: its key and how a value is stored into the record.
struct Field {
  const char* key;
  std::function<Status(const toml::node&, const std::string&)> set;
};

template <typename T, typename F>
Field field(const char* key, T& target, F reader) {
  // Holds a reference to the target, so the record must outlive its Field and stay where it is.
  // The target is assigned only after the reader succeeded, so a value of the wrong type leaves
  // that one field as it was; fields set earlier keep their new values.
  return {key, [&target, reader](const toml::node& n, const std::string& path) -> Status {
            auto r = reader(n, path);
            if (!r.ok()) return std::move(r).error();
            target = std::move(*r);
            return {};
          }};
}

// Maps a table (keys in file order, unknown keys skipped) or an array (values in field order, missing
// trailing values keep their defaults) onto the fields. `seen` receives the keys that occurred.
Status read_record(const toml::node& n, const std::string& path, const char* record,
                   std::vector<Field>& fields, std::vector<std::string>* seen = nullptr) {
  auto child = [&](std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  };
  if (auto t = n.as_table()) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (auto&& [k, v] : *t) entries.emplace_back(&k, &v);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      const auto& x = a.second->source().begin;
      const auto& y = b.second->source().begin;
      return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    std::vector<std::string> done;
    for (const auto& [k, v] : entries) {
      const std::string key(k->str());
      auto f = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return key == f.key; });
      if (f == fields.end()) continue;  // not ours: dropped at the next save
      if (std::find(done.begin(), done.end(), key) != done.end()) {
        return make_error("duplicate field `" + key + "`" + where(*v, child(key)));
      }
      done.push_back(key);
      TB_TRY(f->set(*v, child(key)));
    }
    // Handed over only when every field was stored; after an error the caller's list is unchanged.
    if (seen) *seen = std::move(done);
    return {};
  }
  if (auto a = n.as_array()) {
    // A shorter array is accepted here and a longer one is not, as its extra values belong to no
    // field. A caller that needs every element must compare the length itself, as read_external
    // does.
    if (a->size() > fields.size()) {
      return make_error("invalid length " + std::to_string(a->size()) + ", expected " + record + " with " +
                        std::to_string(fields.size()) + " elements" + where(n, path));
    }
    std::vector<std::string> done;
    for (size_t i = 0; i < a->size(); ++i) {
      TB_TRY(fields[i].set((*a)[i], path + "[" + std::to_string(i) + "]"));
      done.emplace_back(fields[i].key);
    }
    if (seen) *seen = std::move(done);
    return {};
  }
  return invalid_type(n, path.empty() ? "(root)" : path, record);
}

// The reader of a setting's type.
template <typename T>
Result<T> read_value(const toml::node& n, const std::string& path) {
  // The choice rests on the exact member type. A setting of a new type needs a branch of its own,
  // or the assertion in the last one stops the build.
  if constexpr (std::is_same_v<T, std::string>)
    return read_string(n, path);
  else if constexpr (std::is_same_v<T, std::optional<std::string>>)
    return read_opt_string(n, path);
  else if constexpr (std::is_same_v<T, std::filesystem::path>)
    return read_path(n, path);
  else if constexpr (std::is_same_v<T, std::optional<std::filesystem::path>>) {
    TB_TRY_ASSIGN(std::filesystem::path p, read_path(n, path));
    return std::optional<std::filesystem::path>(std::move(p));
  } else if constexpr (std::is_same_v<T, bool>)
    return read_bool(n, path);
  else if constexpr (std::is_same_v<T, uint16_t>)
    return read_uint<uint16_t>(n, path, "u16");
  else if constexpr (std::is_same_v<T, uint32_t>)
    return read_uint<uint32_t>(n, path, "u32");
  else if constexpr (std::is_same_v<T, float>)
    return read_f32(n, path);
  else if constexpr (std::is_same_v<T, double>)
    return read_f64(n, path);
  else if constexpr (std::is_same_v<T, std::vector<std::filesystem::path>>)
    return read_paths(n, path);
  else if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return read_strings(n, path);
  else {
    static_assert(std::is_same_v<T, std::vector<float>>, "no reader for this setting's type");
    return read_seq<float>(n, path, read_f32);
  }
}

// The fields of a section (or of the top of the file), in their declared order.
template <typename S>
std::vector<Field> fields_of(S& s) {
  std::vector<Field> out;
  for_each_setting(s, [&](const char* key, auto& member, Kept) {
    using T = std::remove_reference_t<decltype(member)>;
    // The member's type alone picks the reader. Since the order of this list is the meaning of the
    // array form, reordering settings changes how an existing array is read.
    out.push_back(field(key, member, read_value<T>));
    return true;
  });
  return out;
}

// The api_key may be missing here: the credential store is asked before it counts as missing.
Status read_external(const toml::node& n, const char* record, std::string& url,
                     std::optional<std::string>& api_key) {
  // Read into a local record first, so the caller's values change only once the whole section has
  // been accepted.
  ExternalSlskd e;
  auto f = fields_of(e);
  std::vector<std::string> seen;
  TB_TRY(read_record(n, "external_slskd", record, f, &seen));
  // In array form every element is required, the api_key included; only the table form may leave
  // the key out for the credential store to supply.
  if (n.is_array() && seen.size() < f.size()) {
    return make_error("invalid length " + std::to_string(seen.size()) + ", expected " + record + " with " +
                      std::to_string(f.size()) + " elements" + where(n, "external_slskd"));
  }
  if (!contains(seen, "url")) return make_error("missing field `url`" + where(n, "external_slskd"));
  url = std::move(e.url);
  // Set only when the file names the key, so none means "ask the store". An empty text written in
  // the file still counts as given.
  if (contains(seen, "api_key")) api_key = std::move(e.api_key);
  return {};
}

// The root table; `external_api_key` is what the file held for the secret of external_slskd.
Status read_root(const toml::table& root, AppConfig& c, std::optional<std::string>& external_api_key) {
  std::vector<Field> f = fields_of(c);
  for_each_section(c, [&](const char* name, auto& section, const char* record) {
    if constexpr (requires { section.has_value(); }) {
      f.push_back(
          {name, [&section, &external_api_key, record](const toml::node& v, const std::string&) -> Status {
             // Only the URL is filled in here. The key travels separately in external_api_key and
             // is put into the section at the end of load_config, when the store has been asked.
             ExternalSlskd e;
             TB_TRY(read_external(v, record, e.url, external_api_key));
             section = std::move(e);
             return {};
           }});
    } else {
      // The fields refer to the section inside `c`, so its values are overwritten in place and
      // keys absent from the table keep what default_config gave. A section the file does not
      // mention is not touched at all.
      f.push_back({name, [&section, name, record](const toml::node& v, const std::string&) {
                     auto fields = fields_of(section);
                     return read_record(v, name, record, fields);
                   }});
    }
  });
  return read_record(root, "", "struct AppConfig", f);
}

// A syntax error on a line that sets a secret is reported without the reader's own description, which may
// quote part of the value.
std::string parse_error_text(const toml::parse_error& e, std::string_view text) {
  const auto& b = e.source().begin;
  std::string desc(e.description());
  size_t line_no = 1, start = 0;
  while (line_no < b.line && start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      start = text.size();
      break;
    }
    start = nl + 1;
    ++line_no;
  }
  std::string_view line = text.substr(std::min(start, text.size()));
  line = line.substr(0, line.find('\n'));
  // A line without "=" is searched whole, since find then gives npos.
  std::string_view lhs = line.substr(0, line.find('='));
  for (const auto& k : secret_names().keys) {
    // A plain substring test, so it hides too much rather than too little: with the secret key
    // `password`, a line setting `old_password` loses its description too. The line and column are
    // still reported.
    if (lhs.find(k) != std::string_view::npos) {
      desc = "invalid value on a line that sets a secret (the text is not shown)";
      break;
    }
  }
  return desc + " at line " + std::to_string(b.line) + " column " + std::to_string(b.column);
}

}  // namespace

Result<AppConfig> load_config(const std::filesystem::path& path, const SecretStore& store) {
  // The start ends on any of these: the person is told which file, where in it and what is wrong, and
  // that it was left as it is.
  auto damaged = [&](Error e) {
    // The words are put together before `e` is moved from, as they quote its full text.
    std::string words = "the settings file " + path.string() + " cannot be used: " + e.full() +
                        ". It was left as it is: correct it, or move it away to start with the defaults";
    return std::move(e).explain(std::move(words));
  };
  std::string text;
  auto outcome = read_file(path, text);
  if (!outcome) return damaged(std::move(outcome).error()).context("reading config file");
  // A first start without a file ends here, with the defaults and without opening the credential
  // store.
  if (*outcome == ReadOutcome::Missing) return default_config();
  if (auto bad = utf8::validate(text))
    return damaged(make_error(bad->message())).context("reading config file");

  toml::table root;
  // The parser reports bad syntax by throwing; it is turned into a Result here so that callers see
  // one kind of failure.
  try {
    root = toml::parse(text, path.string());
  } catch (const toml::parse_error& e) {
    return damaged(make_error(parse_error_text(e, text))).context("parsing config file");
  }

  AppConfig c = default_config();
  std::optional<std::string> external_api_key;
  if (auto read = read_root(root, c, external_api_key); !read)
    return damaged(std::move(read).error()).context("parsing config file");

  // A value the file holds (an older file, in the clear) goes before the store's.
  struct Want {
    std::string key;
    std::optional<std::string>* slot;
  };
  // The slots point into `c` and at external_api_key, so neither may be moved or replaced before
  // the lookups below are done.
  std::vector<Want> wants;
  detail::for_each_secret_text(c, [&](std::string key, std::optional<std::string>& slot) {
    if (!slot) wants.push_back({std::move(key), &slot});
  });
  // Asked for only when the file has the section; without it there is nowhere to put the key.
  if (c.external_slskd && !external_api_key) wants.push_back({"external_slskd.api_key", &external_api_key});
  if (!wants.empty()) {
    auto session = store.open();
    for (const auto& w : wants) {
      // Checked before every lookup because the store may drop out partway. Secrets found until
      // then are kept, and the single warning after the loop covers the rest.
      if (!session.available()) break;
      auto r = session.lookup(w.key);
      if (!r.ok()) {
        log::warn(kLogTarget, "credential store entry could not be read",
                  {{"key", w.key}, {"error", r.error().full()}});
        // One unreadable entry costs only that secret; the others are still looked up.
        continue;
      }
      *w.slot = std::move(*r);
    }
    if (!session.available()) {
      log::warn(kLogTarget, "credential store not reachable; stored secrets not loaded",
                {{"error", session.unavailable_reason()}});
    }
  }
  if (c.external_slskd) {
    // The one secret whose absence fails the load: a configured external_slskd needs its key from
    // the file or the store, so an unreachable store ends here too when the file has none. Other
    // secrets simply stay unset.
    if (!external_api_key) {
      return make_error("missing field `api_key` for key `external_slskd`").context("parsing config file");
    }
    c.external_slskd->api_key = std::move(*external_api_key);
  }
  return c;
}

// The standard store is opened only when the file exists, is valid and leaves some secret unset.
Result<AppConfig> load_config(const std::filesystem::path& path) {
  return load_config(path, SecretStore::standard());
}

}  // namespace tb::config
