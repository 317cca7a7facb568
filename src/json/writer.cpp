/*
 * Formats JSON into a caller-owned string as calls arrive. It keeps one flag per open container in
 * has_items_, plus an after_key_ flag, so that each value call can choose its own separator and
 * indentation. Containers open and close through open and close, and a key sets after_key_ so that
 * the next value writes no comma. value() walks a whole Value tree with an explicit stack instead
 * of recursion, and whole number arrays are written straight into the resized string, which is
 * then shrunk to fit. Callers must pair every key with one value and every begin with its end;
 * close checks both the stack and any pending key.
 */
#include "json/writer.h"

#include <charconv>
#include <cstring>

#include "panic.h"
#include "text/number_text.h"
#include "text/quote.h"

namespace tervane::json {

Writer::Writer(std::string& out, Layout layout, std::size_t level)
    : out_(out), pretty_(layout == Layout::kPretty), base_level_(level) {}

// Pretty layout only: a line feed, then two spaces per level.
void Writer::newline_indent(std::size_t level) {
  out_.push_back('\n');
  out_.append(2 * level, ' ');
}

// Separator and indentation before a member or element; nothing after a key.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value gets no separator and no indentation.
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  // The depth is the number of open containers plus the base level, so a member of the outermost
  // object sits at base_level_ + 1.
  if (pretty_) newline_indent(base_level_ + has_items_.size());
}

void Writer::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  has_items_.push_back(false);
}

void Writer::close(char bracket) {
  TERVANE_CHECK(!has_items_.empty() && !after_key_, "json writer: unbalanced container");
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  // An empty container closes on the same line, giving {} or []. Otherwise the bracket goes on its
  // own line at the parent's depth, e.g. {\n  "a": 1\n} at base level 0.
  if (pretty_ && had_items) newline_indent(base_level_ + has_items_.size());
  out_.push_back(bracket);
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view key) {
  TERVANE_CHECK(!after_key_, "json writer: key without value");
  before_value();
  text::append_quoted(out_, key);
  if (pretty_) {
    out_.append(": ", 2);
  } else {
    out_.push_back(':');
  }
  // The next before_value sees this flag and writes neither a comma nor a line break, so the value
  // follows the colon directly.
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_.append("null", 4);
}

void Writer::boolean(bool b) {
  before_value();
  if (b) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void Writer::u64(std::uint64_t v) {
  before_value();
  // 24 bytes hold the longest 64-bit integer text, which is 20 characters, so to_chars has room
  // here.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::f64(double v) {
  before_value();
  char buf[text::kMaxNumberText];
  out_.append(buf, text::write_json_f64(buf, v));
}

void Writer::f32(float v) {
  before_value();
  char buf[text::kMaxNumberText];
  out_.append(buf, text::write_json_f32(buf, v));
}

// Each element is its separator and indentation, then its text written in place.
template <class T, class Put>
void Writer::number_array(std::span<const T> values, Put put) {
  before_value();
  out_.push_back('[');
  if (values.empty()) {
    out_.push_back(']');
    return;
  }
  // The array itself is not pushed on has_items_, so its elements sit one level deeper than the
  // containers already open. At base 0 and top level the indent is 2, giving [\n  1,\n  2\n].
  const std::size_t indent = pretty_ ? 2 * (base_level_ + has_items_.size() + 1) : 0;
  const std::size_t lead = pretty_ ? indent + 1 : 0;  // line feed and spaces
  // The longest element text plus its separator and lead.
  const std::size_t most = text::kMaxNumberText + 1 + lead;
  std::size_t at = out_.size();
  // Sized for the worst case of every element plus the closing line feed, indentation and bracket,
  // so the loop writes through a raw pointer without checks. The final resize trims the unused
  // tail.
  out_.resize(at + values.size() * most + lead + 1);
  char* p = out_.data() + at;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) *p++ = ',';
    if (pretty_) {
      *p++ = '\n';
      std::memset(p, ' ', indent);
      p += indent;
    }
    p = put(p, values[i]);
  }
  if (pretty_) {
    *p++ = '\n';
    std::memset(p, ' ', indent - 2);
    p += indent - 2;
  }
  *p++ = ']';
  out_.resize(static_cast<std::size_t>(p - out_.data()));
}

void Writer::f64_array(std::span<const float> values) {
  number_array(values, [](char* p, float f) { return text::write_json_f64(p, static_cast<double>(f)); });
}

void Writer::i64_array(std::span<const std::int64_t> values) {
  number_array(values, [](char* p, std::int64_t k) { return std::to_chars(p, p + 24, k).ptr; });
}

void Writer::string(std::string_view s) {
  before_value();
  text::append_quoted(out_, s);
}

void Writer::packed(const PackedArray& p) {
  switch (p.form()) {
    case PackedArray::Form::Integer:
      // Writes the elements only; the caller has already opened the array and will close it.
      for (const std::int64_t k : p.integers()) i64(k);
      return;
    case PackedArray::Form::F32:
      for (const float f : p.f32()) f64(f);
      return;
    case PackedArray::Form::F64:
      for (const double d : p.f64()) f64(d);
      return;
  }
}

void Writer::value(const Value& root) {
  // Each frame holds an open array or object and the index of its next child.
  struct Frame {
    const Value* container;
    std::size_t index;
  };
  std::vector<Frame> stack;
  auto emit = [&](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null:
        null();
        break;
      case Value::Kind::Bool:
        boolean(v.as_bool());
        break;
      case Value::Kind::U64:
        u64(v.as_u64());
        break;
      case Value::Kind::I64:
        i64(v.as_i64());
        break;
      case Value::Kind::F64:
        f64(v.as_f64());
        break;
      case Value::Kind::String:
        string(v.as_string());
        break;
      case Value::Kind::Array:
        begin_array();
        if (const PackedArray* p = v.packed()) {
          packed(*p);
          end_array();
        } else {
          // A packed array is written whole and closed at once. Any other array gets a frame, so
          // the loop emits its elements.
          stack.push_back(Frame{&v, 0});
        }
        break;
      case Value::Kind::Object:
        begin_object();
        stack.push_back(Frame{&v, 0});
        break;
    }
  };
  emit(root);
  while (!stack.empty()) {
    // top is not used after emit, because emit may push a frame and reallocate stack.
    Frame& top = stack.back();
    if (top.container->is_array()) {
      const Array& items = top.container->as_array();
      if (top.index == items.size()) {
        stack.pop_back();
        end_array();
        continue;
      }
      // The index advances before emit, so this frame is already past the child by the time any
      // frame pushed for that child is finished.
      emit(items[top.index++]);
    } else {
      const Object& members = top.container->as_object();
      if (top.index == members.size()) {
        stack.pop_back();
        end_object();
        continue;
      }
      const Member& m = members[top.index++];
      key(m.key);
      emit(m.value);
    }
  }
}

std::string to_string(const Value& v, Layout layout) {
  std::string out;
  Writer w(out, layout);
  w.value(v);
  return out;
}

}  // namespace tervane::json
