/*
 * Turns JSON text into a tree of JNode values and words the message for a node of an unexpected
 * kind. The parser sends its events to TreeBuilder, which writes each value into the place slot()
 * picks and keeps a stack of the containers still open. Starting an object or array pushes it,
 * ending it pops it, and an empty stack means the value is the root. A handler that returns false
 * stops the parse, and parse_json_tree turns that into an Error.
 */
#include "json_tree.hpp"

#include <nlohmann/json.hpp>

namespace tb::db::detail {

namespace {

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  JNode root;
  std::string error;

  bool null() override { return put(JNode{}); }
  bool boolean(bool v) override {
    JNode n;
    n.kind = JNode::Kind::Bool;
    n.b = v;
    return put(std::move(n));
  }
  // The parser reports only negative integers here and the others as unsigned, so -5 becomes an
  // Int node and 5 a Uint node; readers have to accept both.
  bool number_integer(number_integer_t v) override {
    JNode n;
    n.kind = JNode::Kind::Int;
    n.i = v;
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    JNode n;
    n.kind = JNode::Kind::Uint;
    n.u = v;
    return put(std::move(n));
  }
  bool number_float(number_float_t v, const string_t&) override {
    JNode n;
    n.kind = JNode::Kind::Float;
    n.f = v;
    return put(std::move(n));
  }
  bool string(string_t& v) override {
    JNode n;
    n.kind = JNode::Kind::String;
    n.s = std::move(v);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    JNode n;
    n.kind = JNode::Kind::Object;
    return open(std::move(n));
  }
  bool key(string_t& k) override {
    // Adds the key and an empty value together, which keeps both vectors the same length; slot()
    // then hands out that last value to be filled.
    stack_.back()->keys.push_back(std::move(k));
    stack_.back()->values.emplace_back();
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    JNode n;
    n.kind = JNode::Kind::Array;
    return open(std::move(n));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // Where the next value goes: the root, the end of an array, or the member whose key came last.
  JNode* slot() {
    if (stack_.empty()) return &root;
    JNode* top = stack_.back();
    if (top->kind == JNode::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->values.back();
  }
  bool put(JNode n) {
    *slot() = std::move(n);
    return true;
  }
  bool open(JNode n) {
    // Deep nesting would only exhaust the stack of the readers; no stored rule text needs it.
    if (stack_.size() >= 128) {
      // Reached with 128 containers open, so the 129th level is refused. The parser does not call
      // parse_error for this, so the text set here is what the caller gets.
      error = "recursion limit exceeded";
      return false;
    }
    JNode* s = slot();
    *s = std::move(n);
    // The pointer leads into the parent's vector. It stays valid because the parent gains no
    // element until this container is closed and popped.
    stack_.push_back(s);
    return true;
  }
  std::vector<JNode*> stack_;
};

}  // namespace

Result<JNode> parse_json_tree(std::string_view text) {
  TreeBuilder b;
  // The last argument makes the parse strict: text left over after the value is an error.
  bool ok =
      nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  if (!ok) return Error(b.error.empty() ? std::string("invalid JSON") : b.error);
  return std::move(b.root);
}

std::string invalid_type(const JNode& n, std::string_view expected) {
  std::string what;
  switch (n.kind) {
    case JNode::Kind::Null:
      what = "null";
      break;
    case JNode::Kind::Bool:
      what = std::string("boolean `") + (n.b ? "true" : "false") + "`";
      break;
    case JNode::Kind::Int:
      what = "integer `" + std::to_string(n.i) + "`";
      break;
    case JNode::Kind::Uint:
      what = "integer `" + std::to_string(n.u) + "`";
      break;
    case JNode::Kind::Float:
      // The library's dump gives the short form, 1.5 rather than the 1.500000 of std::to_string.
      what = "floating point `" + nlohmann::json(n.f).dump() + "`";
      break;
    case JNode::Kind::String:
      // Dumping adds the quotes and escapes; the replace handler puts a substitute character for
      // invalid UTF-8 where the default would throw.
      what = "string " + nlohmann::json(n.s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      break;
    case JNode::Kind::Array:
      what = "sequence";
      break;
    case JNode::Kind::Object:
      what = "map";
      break;
  }
  return "invalid type: " + what + ", expected " + std::string(expected);
}

}  // namespace tb::db::detail
