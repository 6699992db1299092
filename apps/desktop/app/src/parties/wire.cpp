/*
 * Turns party messages into JSON text and back. Writing visits the message variant and emits "t",
 * "id" and the fields of that kind. Reading runs a SAX handler that gathers every known field
 * without knowing the kind, marking values of the wrong type instead of stopping; once the text is
 * parsed, the tag picks the message and only the fields of that kind are checked. A text that
 * breaks a rule gives nullopt, with no reason attached. The key and tag names appear once on the
 * writing side and once on the reading side, and the two must agree.
 */
#include "tb/app/parties/wire.hpp"

#include <cmath>
#include <limits>
#include <set>

namespace tb::app {

namespace {

// Gathers the call operators of several lambdas into one object, so std::visit picks the lambda by
// the alternative's type. An alternative that no lambda accepts fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

Json head(std::string_view tag, const std::string& id) {
  Json j = Json::object();
  j["t"] = std::string(tag);
  j["id"] = id;
  return j;
}

}  // namespace

// The reader needs all five keys before it accepts a track, so a key dropped or renamed here must
// change in track_key and TrackRead too.
Json to_json(const PartyTrack& t) {
  Json j = Json::object();
  j["title"] = t.title;
  j["artist"] = t.artist;
  j["album"] = t.album;
  j["duration"] = json::f64(t.duration);
  j["track_id"] = t.track_id;
  return j;
}

// The reference points into `m` and lives only as long as it does. The lambda's explicit return
// type matters: with a plain deduced one it would return a copy, and the reference would dangle.
const std::string& party_message_id(const PartyMessage& m) {
  return std::visit([](const auto& v) -> const std::string& { return v.id; }, m);
}

// One lambda per message kind, each starting from head(). A pause with id "a" at 1.5 seconds
// becomes an object with "t" = "pause", "id" = "a" and "position" = 1.5.
std::string serialize_party_message(const PartyMessage& m) {
  Json j = std::visit(Overload{
                          [](const party::Create& v) {
                            Json j = head("create", v.id);
                            j["host"] = v.host;
                            return j;
                          },
                          [](const party::Join& v) {
                            Json j = head("join", v.id);
                            j["member"] = v.member;
                            return j;
                          },
                          [](const party::Leave& v) {
                            Json j = head("leave", v.id);
                            j["member"] = v.member;
                            return j;
                          },
                          [](const party::AddReq& v) {
                            Json j = head("add_req", v.id);
                            j["track"] = to_json(v.track);
                            return j;
                          },
                          [](const party::Sync& v) {
                            Json j = head("sync", v.id);
                            j["queue"] = json::array_of(v.queue);
                            // A sync may have no current entry; the reader takes both a null and
                            // an absent "index" as none.
                            j["index"] = json::opt(v.index);
                            j["position"] = json::f64(v.position);
                            j["playing"] = v.playing;
                            return j;
                          },
                          [](const party::Play& v) {
                            Json j = head("play", v.id);
                            // Here the index is a plain number, since the reader refuses a play
                            // whose index is null or absent.
                            j["index"] = v.index;
                            j["position"] = json::f64(v.position);
                            return j;
                          },
                          [](const party::Pause& v) {
                            Json j = head("pause", v.id);
                            j["position"] = json::f64(v.position);
                            return j;
                          },
                          [](const party::Seek& v) {
                            Json j = head("seek", v.id);
                            j["position"] = json::f64(v.position);
                            return j;
                          },
                          [](const party::Position& v) {
                            Json j = head("position", v.id);
                            j["position"] = json::f64(v.position);
                            return j;
                          },
                          [](const party::End& v) { return head("end", v.id); },
                      },
                      m);
  return json::dump(j);
}

// Only this function adds the marker. deserialize_party_message does not look for it and hands its
// whole input to the JSON parser.
std::string party_room_text(const PartyMessage& m) {
  return std::string(kPartyMarker) + serialize_party_message(m);
}

namespace {

// A field as read: absent, present with a usable value, or present with a value of the wrong kind (which
// fails the message only when its kind has that field).
template <typename T>
struct Field {
  bool seen = false;
  bool bad = false;
  T value{};
  // Leaves `seen` alone: put() or the start_object and start_array handlers set it.
  void set(T v) { value = std::move(v); }
  bool ok() const { return seen && !bad; }
};

// The keys an object has given so far: the known ones as bits, any other by name.
struct KeysSeen {
  // Bit n stands for the enum value n, so an enum used here must stay below 32 values. Bit 0 stays
  // clear, because Unknown is passed as -1.
  uint32_t known = 0;
  std::set<std::string> other;
  // False when the key was given before.
  bool add(int known_index, const std::string& k) {
    // Names that mean nothing to the reader are kept as well, so a repeated unknown key is refused
    // just like a repeated known one.
    if (known_index < 0) return other.insert(k).second;
    // "id" is MsgKey value 2, so its bit is 1u << 2 = 4; a second "id" finds that bit set and
    // add() answers false.
    const uint32_t bit = 1u << known_index;
    if (known & bit) return false;
    known |= bit;
    return true;
  }
};

// One track object while it is being read. The reader assigns a fresh one at each track's opening
// brace, which also forgets the keys of the track before.
struct TrackRead {
  Field<std::string> title, artist, album;
  Field<double> duration;
  Field<int64_t> track_id;
  KeysSeen keys;
  bool complete() const { return title.ok() && artist.ok() && album.ok() && duration.ok() && track_id.ok(); }
  // Moves the strings out, so it is called once per track, and only after complete() has said yes.
  PartyTrack take() {
    return {std::move(title.value), std::move(artist.value), std::move(album.value), duration.value,
            track_id.value};
  }
};

// The numeric values serve as bit positions in KeysSeen, and Unknown must be the value that is
// turned into -1.
enum class MsgKey { Unknown, T, Id, Host, Member, Track, Queue, Index, Position, Playing };
enum class TrackKey { Unknown, Title, Artist, Album, Duration, TrackId };

// The match is exact and case-sensitive: "ID" is Unknown, so its value is ignored.
MsgKey msg_key(std::string_view k) {
  if (k == "t") return MsgKey::T;
  if (k == "id") return MsgKey::Id;
  if (k == "host") return MsgKey::Host;
  if (k == "member") return MsgKey::Member;
  if (k == "track") return MsgKey::Track;
  if (k == "queue") return MsgKey::Queue;
  if (k == "index") return MsgKey::Index;
  if (k == "position") return MsgKey::Position;
  if (k == "playing") return MsgKey::Playing;
  return MsgKey::Unknown;
}

TrackKey track_key(std::string_view k) {
  if (k == "title") return TrackKey::Title;
  if (k == "artist") return TrackKey::Artist;
  if (k == "album") return TrackKey::Album;
  if (k == "duration") return TrackKey::Duration;
  if (k == "track_id") return TrackKey::TrackId;
  return TrackKey::Unknown;
}

enum class Tag { Create, Join, Leave, AddReq, Sync, Play, Pause, Seek, Position, End };

// The names must equal those given to head() when writing. An unlisted name gives nullopt, which
// makes the reader stop at once.
std::optional<Tag> tag_of(std::string_view s) {
  static constexpr std::pair<std::string_view, Tag> tags[] = {
      {"create", Tag::Create},     {"join", Tag::Join}, {"leave", Tag::Leave}, {"add_req", Tag::AddReq},
      {"sync", Tag::Sync},         {"play", Tag::Play}, {"pause", Tag::Pause}, {"seek", Tag::Seek},
      {"position", Tag::Position}, {"end", Tag::End},
  };
  for (auto& [name, tag] : tags)
    if (name == s) return tag;
  return std::nullopt;
}

// A number as a position or duration: any JSON number, integers included, but finite.
struct Number {
  bool ok;
  double v;
};

// The SAX reader. The message object is read into fields first, since "t" may stand anywhere; the kind
// then decides which fields count. Every structure is tracked on a stack so that the values of ignored
// keys (any JSON value) are skipped whole.
class Reader {
 public:
  using json_t = nlohmann::json;
  using number_integer_t = json_t::number_integer_t;
  using number_unsigned_t = json_t::number_unsigned_t;
  using number_float_t = json_t::number_float_t;
  using string_t = json_t::string_t;
  using binary_t = json_t::binary_t;

  // Message fields.
  std::optional<Tag> tag;
  Field<std::string> id, host, member;
  Field<PartyTrack> track;
  Field<std::vector<PartyTrack>> queue;
  // Two layers of absence: `seen` tells whether the key was there, and the inner optional is empty
  // when its value was null. Sync and play treat these cases differently.
  Field<std::optional<uint64_t>> index;
  Field<double> position;
  Field<bool> playing;
  // Set when the outermost object closes. A text that ends without it is no message.
  bool done = false;

  // These handlers pack each plain value into a Scalar and let scalar() decide by where it stands.
  // Returning false from a handler ends the parse.
  bool null() { return scalar(Scalar{Kind::Null}); }
  bool boolean(bool b) { return scalar(Scalar{Kind::Bool, b}); }
  // The parser calls this for integers with a minus sign and number_unsigned for those without, so
  // 5 arrives as Uint and -5 as Int.
  bool number_integer(number_integer_t v) { return scalar(Scalar{Kind::Int, false, v}); }
  bool number_unsigned(number_unsigned_t v) { return scalar(Scalar{Kind::Uint, false, 0, v}); }
  bool number_float(number_float_t v, const string_t&) { return scalar(Scalar{Kind::Float, false, 0, 0, v}); }
  // Keeps a pointer to the parser's own string, so the value can be moved out without a copy. The
  // pointer is good only during this call.
  bool string(string_t& s) { return scalar(Scalar{Kind::Str, false, 0, 0, 0.0, &s}); }
  bool binary(binary_t&) { return false; }

  // What an object means depends on the frame around it: the message itself, the "track" value, an
  // entry of the queue, or something to skip.
  bool start_object(std::size_t) {
    // Objects and arrays count together, skipped ones included. A track in a queue sits at depth
    // 3: message, array, track.
    if (++depth_ > kPartyMaxDepth) return false;
    if (stack_.empty()) {
      if (done) return false;
      stack_.push_back(Frame::Message);
      return true;
    }
    switch (stack_.back()) {
      case Frame::Message:
        if (mkey_ == MsgKey::Track) {
          if (track.seen) return false;
          // Marked as seen on opening; whether the track is usable is known only when end_object
          // closes it.
          track.seen = true;
          cur_track_ = TrackRead{};
          stack_.push_back(Frame::Track);
          return true;
        }
        // The tag must be a string, and no kind can be read without it, so this fails the parse
        // instead of marking a field.
        if (mkey_ == MsgKey::T) return false;
        // An object where text or a number belongs spoils only that field.
        // {"t":"end","id":"x","host":{}} still reads as an end message, because End never looks at
        // `host`.
        mark_bad_message_value();
        stack_.push_back(Frame::Skip);
        return true;
      case Frame::Queue:
        // A track on its own and a queue entry can share cur_track_: an object inside a track is
        // skipped, so two tracks are never open at once.
        cur_track_ = TrackRead{};
        stack_.push_back(Frame::QueueTrack);
        return true;
      case Frame::Track:
      case Frame::QueueTrack:
        mark_bad_track_value();
        stack_.push_back(Frame::Skip);
        return true;
      case Frame::Skip:
        // One Skip frame per nested level keeps the pops in end_object and end_array matched to
        // their openings.
        stack_.push_back(Frame::Skip);
        return true;
    }
    return false;
  }

  // Remembers the key for the value that follows. Keys inside skipped values are not recorded, so
  // they may repeat there, and they leave mkey_ and tkey_ as they were.
  bool key(string_t& k) {
    switch (stack_.back()) {
      case Frame::Message:
        mkey_ = msg_key(k);
        if (!msg_keys_.add(mkey_ == MsgKey::Unknown ? -1 : static_cast<int>(mkey_), k))
          return false;  // twice
        return true;
      case Frame::Track:
      case Frame::QueueTrack:
        tkey_ = track_key(k);
        if (!cur_track_.keys.add(tkey_ == TrackKey::Unknown ? -1 : static_cast<int>(tkey_), k)) return false;
        return true;
      default:
        return true;
    }
  }

  // The popped frame tells what has just ended. Finished tracks are judged here, since a missing
  // key shows only at the closing brace.
  bool end_object() {
    --depth_;
    Frame f = stack_.back();
    stack_.pop_back();
    if (f == Frame::Message) {
      done = true;
      return true;
    }
    if (f == Frame::Track) {
      if (cur_track_.complete())
        track.set(cur_track_.take());
      else
        track.bad = true;
    } else if (f == Frame::QueueTrack) {
      // One incomplete entry or one entry too many spoils the whole queue. Exactly kPartyMaxQueue
      // entries pass; the next one sets `bad`, after which nothing more is stored, though parsing
      // goes on.
      if (!cur_track_.complete())
        queue.bad = true;
      else if (queue.value.size() >= kPartyMaxQueue)
        queue.bad = true;
      else if (!queue.bad)
        queue.value.push_back(cur_track_.take());
    }
    return true;
  }

  bool start_array(std::size_t) {
    if (++depth_ > kPartyMaxDepth) return false;
    if (stack_.empty()) return false;  // the text must be an object
    switch (stack_.back()) {
      case Frame::Message:
        // An empty array leaves the queue seen and good, so a sync with no tracks is valid.
        if (mkey_ == MsgKey::Queue) {
          if (queue.seen) return false;
          queue.seen = true;
          stack_.push_back(Frame::Queue);
          return true;
        }
        if (mkey_ == MsgKey::T) return false;
        mark_bad_message_value();
        break;
      case Frame::Queue:
        // The queue may hold only track objects; an array inside it is skipped whole and spoils
        // the queue.
        queue.bad = true;
        break;
      case Frame::Track:
      case Frame::QueueTrack:
        mark_bad_track_value();
        break;
      case Frame::Skip:
        break;
    }
    stack_.push_back(Frame::Skip);
    return true;
  }

  // Only Queue and Skip frames can be on top here. Neither needs finishing, as queue entries were
  // judged one by one.
  bool end_array() {
    --depth_;
    stack_.pop_back();
    return true;
  }

  // Returning false makes sax_parse answer false for malformed text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Frame { Message, Track, QueueTrack, Queue, Skip };
  enum class Kind { Null, Bool, Int, Uint, Float, Str };
  // Only the member that matches `kind` carries a value; `s` is null unless the kind is Str.
  struct Scalar {
    Kind kind;
    bool b = false;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0.0;
    string_t* s = nullptr;
  };

  // Integers beyond 2^53 may lose their last digits as doubles: 9007199254740993 becomes
  // 9007199254740992. Kinds that are not numbers give ok = false.
  static Number number(const Scalar& v) {
    double d = 0.0;
    switch (v.kind) {
      case Kind::Int:
        d = static_cast<double>(v.i);
        break;
      case Kind::Uint:
        d = static_cast<double>(v.u);
        break;
      case Kind::Float:
        d = v.f;
        break;
      default:
        return {false, 0.0};
    }
    return {std::isfinite(d), d};
  }

  // Records that the key had a value, then either stores it or marks the field bad. A value that
  // is not ok is dropped.
  template <typename T>
  static void put(Field<T>& f, bool ok, T value) {
    f.seen = true;
    if (ok)
      f.set(std::move(value));
    else
      f.bad = true;
  }

  // Serves the values whose shape is wrong for the current key. An unknown key has no field to
  // spoil, and callers deal with "t" before coming here.
  void mark_bad_message_value() {
    switch (mkey_) {
      case MsgKey::Id:
        id.seen = id.bad = true;
        break;
      case MsgKey::Host:
        host.seen = host.bad = true;
        break;
      case MsgKey::Member:
        member.seen = member.bad = true;
        break;
      case MsgKey::Track:
        track.seen = track.bad = true;
        break;
      case MsgKey::Queue:
        queue.seen = queue.bad = true;
        break;
      case MsgKey::Index:
        index.seen = index.bad = true;
        break;
      case MsgKey::Position:
        position.seen = position.bad = true;
        break;
      case MsgKey::Playing:
        playing.seen = playing.bad = true;
        break;
      case MsgKey::T:
      case MsgKey::Unknown:
        break;
    }
  }
  void mark_bad_track_value() {
    TrackRead& t = cur_track_;
    switch (tkey_) {
      case TrackKey::Title:
        t.title.seen = t.title.bad = true;
        break;
      case TrackKey::Artist:
        t.artist.seen = t.artist.bad = true;
        break;
      case TrackKey::Album:
        t.album.seen = t.album.bad = true;
        break;
      case TrackKey::Duration:
        t.duration.seen = t.duration.bad = true;
        break;
      case TrackKey::TrackId:
        t.track_id.seen = t.track_id.bad = true;
        break;
      case TrackKey::Unknown:
        break;
    }
  }

  bool scalar(const Scalar& v) {
    if (stack_.empty()) return false;  // the text must be an object
    switch (stack_.back()) {
      case Frame::Skip:
        return true;
      // A plain value among the queue's entries, null included, spoils the queue.
      case Frame::Queue:
        queue.bad = true;
        return true;
      case Frame::Message:
        return message_value(v);
      case Frame::Track:
      case Frame::QueueTrack:
        track_value(v);
        return true;
    }
    return false;
  }

  bool message_value(const Scalar& v) {
    switch (mkey_) {
      case MsgKey::T:
        if (v.kind != Kind::Str) return false;
        tag = tag_of(*v.s);
        return tag.has_value();
      case MsgKey::Id:
        // For a value that is not a string the empty text only fills the argument; put() drops it
        // and marks the field bad.
        put(id, v.kind == Kind::Str, v.s ? std::move(*v.s) : std::string());
        return true;
      case MsgKey::Host:
        put(host, v.kind == Kind::Str, v.s ? std::move(*v.s) : std::string());
        return true;
      case MsgKey::Member:
        put(member, v.kind == Kind::Str, v.s ? std::move(*v.s) : std::string());
        return true;
      case MsgKey::Track:
      // These two need an object and an array, so any plain value is wrong, null included.
      case MsgKey::Queue:
        mark_bad_message_value();
        return true;
      case MsgKey::Index:
        // Null is a good value meaning no index. Otherwise only an unsigned integer will do: 3
        // passes, while -1 and 3.0 mark the field bad.
        if (v.kind == Kind::Null)
          put(index, true, std::optional<uint64_t>());
        else
          put(index, v.kind == Kind::Uint, std::optional<uint64_t>(v.u));
        return true;
      case MsgKey::Position: {
        Number n = number(v);
        put(position, n.ok, n.v);
        return true;
      }
      case MsgKey::Playing:
        put(playing, v.kind == Kind::Bool, v.b);
        return true;
      case MsgKey::Unknown:
        return true;
    }
    return true;
  }

  // Unlike message_value this cannot stop the parse; a bad value makes the track incomplete when
  // it closes.
  void track_value(const Scalar& v) {
    TrackRead& t = cur_track_;
    auto text = [&](Field<std::string>& f) {
      put(f, v.kind == Kind::Str, v.s ? std::move(*v.s) : std::string());
    };
    switch (tkey_) {
      case TrackKey::Title:
        text(t.title);
        break;
      case TrackKey::Artist:
        text(t.artist);
        break;
      case TrackKey::Album:
        text(t.album);
        break;
      case TrackKey::Duration: {
        Number n = number(v);
        put(t.duration, n.ok, n.v);
        break;
      }
      case TrackKey::TrackId:
        // Ids are signed 64-bit. Without a minus sign they arrive as Uint, so 9223372036854775807
        // passes and 9223372036854775808 marks the field bad.
        if (v.kind == Kind::Int)
          put(t.track_id, true, v.i);
        else
          put(t.track_id,
              v.kind == Kind::Uint && v.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()),
              static_cast<int64_t>(v.u));
        break;
      case TrackKey::Unknown:
        break;
    }
  }

  // The open objects and arrays, innermost last; empty before the message opens and after it
  // closes.
  std::vector<Frame> stack_;
  size_t depth_ = 0;
  MsgKey mkey_ = MsgKey::Unknown;
  TrackKey tkey_ = TrackKey::Unknown;
  KeysSeen msg_keys_;
  TrackRead cur_track_;
};

// Counts bytes, not characters, and a text of exactly the limit passes.
bool fits(const std::string& s) {
  return s.size() <= kPartyMaxField;
}
bool fits(const PartyTrack& t) {
  return fits(t.title) && fits(t.artist) && fits(t.album);
}

}  // namespace

// Checks run from cheap to specific: the length before any parsing, then what every message needs,
// then the fields of its kind. Wrong or oversized fields that the kind does not use are ignored.
std::optional<PartyMessage> deserialize_party_message(std::string_view text) {
  if (text.size() > kPartyMaxText) return std::nullopt;
  Reader r;
  bool parsed = false;
  try {
    // The final `true` asks the parser to refuse anything but whitespace after the object.
    parsed =
        nlohmann::json::sax_parse(text.begin(), text.end(), &r, nlohmann::json::input_format_t::json, true);
  } catch (...) {
    return std::nullopt;
  }
  if (!parsed || !r.done || !r.tag || !r.id.ok()) return std::nullopt;
  if (r.id.value.size() > kPartyMaxId) return std::nullopt;

  auto text_ok = [](const Field<std::string>& f) { return f.ok() && fits(f.value); };
  std::string id = std::move(r.id.value);
  switch (*r.tag) {
    case Tag::Create:
      if (!text_ok(r.host)) return std::nullopt;
      return party::Create{std::move(id), std::move(r.host.value)};
    case Tag::Join:
      if (!text_ok(r.member)) return std::nullopt;
      return party::Join{std::move(id), std::move(r.member.value)};
    case Tag::Leave:
      if (!text_ok(r.member)) return std::nullopt;
      return party::Leave{std::move(id), std::move(r.member.value)};
    case Tag::AddReq:
      if (!r.track.ok() || !fits(r.track.value)) return std::nullopt;
      return party::AddReq{std::move(id), std::move(r.track.value)};
    case Tag::Sync: {
      if (!r.queue.ok() || !r.position.ok() || !r.playing.ok()) return std::nullopt;
      // A missing index is allowed and one of the wrong type is not: no "index" key or null gives
      // none, -1 fails the message.
      if (r.index.seen && r.index.bad) return std::nullopt;
      for (const auto& t : r.queue.value)
        if (!fits(t)) return std::nullopt;
      return party::Sync{std::move(id), std::move(r.queue.value), r.index.seen ? r.index.value : std::nullopt,
                         r.position.value, r.playing.value};
    }
    case Tag::Play:
      // ok() alone would let null through, so the inner optional is tested before it is
      // dereferenced below. Whether the index lies within a queue is not checked here.
      if (!r.index.ok() || !r.index.value || !r.position.ok()) return std::nullopt;
      return party::Play{std::move(id), *r.index.value, r.position.value};
    case Tag::Pause:
      if (!r.position.ok()) return std::nullopt;
      return party::Pause{std::move(id), r.position.value};
    case Tag::Seek:
      if (!r.position.ok()) return std::nullopt;
      return party::Seek{std::move(id), r.position.value};
    case Tag::Position:
      if (!r.position.ok()) return std::nullopt;
      return party::Position{std::move(id), r.position.value};
    case Tag::End:
      return party::End{std::move(id)};
  }
  return std::nullopt;
}

}  // namespace tb::app
