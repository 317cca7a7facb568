#include "json/writer.h"

#include <charconv>

#include "panic.h"
#include "text/number_text.h"
#include "text/quote.h"

namespace tervane::json {

Writer::Writer(std::string& out, Layout layout, std::size_t level)
    : out_(out), pretty_(layout == Layout::kPretty), base_level_(level) {}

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
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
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

void Writer::string(std::string_view s) {
  before_value();
  text::append_quoted(out_, s);
}

void Writer::value(const Value& root) {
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
        stack.push_back(Frame{&v, 0});
        break;
      case Value::Kind::Object:
        begin_object();
        stack.push_back(Frame{&v, 0});
        break;
    }
  };
  emit(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.container->is_array()) {
      const Array& items = top.container->as_array();
      if (top.index == items.size()) {
        stack.pop_back();
        end_array();
        continue;
      }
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
