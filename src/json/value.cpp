/*
 * Implements the JSON value tree as a variant over null, bool, two integer kinds, a float pair,
 * string, array, sorted object, and a shared pointer to flat packed number storage. object() and
 * set() keep objects sorted with unique keys, so find() can binary search and equality can compare
 * members pairwise. Destruction moves nesting onto an explicit stack, and move assignment holds
 * the old content until the new content is in place. PackedArray stores numbers in one of three
 * vectors and builds a Value per element on demand for element(), at() and comparison.
 */
#include "json/value.h"

#include <algorithm>

#include "panic.h"

namespace tervane::json {
namespace {

// What a moved-from packed array holds.
const PackedArray kEmptyPacked;

// A packed array counts as a leaf: its storage holds no Values, so releasing it cannot recurse.
bool has_children(const Value& v) {
  return (v.is_array() && v.packed() == nullptr && !v.as_array().empty()) ||
         (v.is_object() && !v.as_object().empty());
}

}  // namespace

Value Value::object(std::vector<Member> members) {
  // not_before is true for a pair out of order or with equal keys; if no adjacent pair triggers
  // it, the input is strictly ascending and is kept as it is.
  const auto not_before = [](const Member& a, const Member& b) { return !(a.key < b.key); };
  if (std::adjacent_find(members.begin(), members.end(), not_before) == members.end()) {
    return Value(Object(std::move(members)));  // already sorted, keys unique
  }
  // stable_sort keeps the given order among equal keys, so the last duplicate given ends its run.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  // Of equal keys the last one given wins.
  Object out;
  out.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Example: keys b, a, b' sort to a, b, b'; the first b is skipped because the next member has
    // the same key, leaving a and b'.
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    out.push_back(std::move(members[i]));
  }
  return Value(std::move(out));
}

Value Value::empty_object() noexcept { return Value(Object{}); }

// Stores both roundings as given rather than deriving f32 from f64.
Value Value::parsed_float(double f64, float f32) noexcept {
  Value v;
  v.data_ = Float{f64, f32};
  return v;
}

Value::Value(const Value& other) = default;

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copying first leaves *this unchanged if the copy throws, and keeps other readable even when
    // it lives inside *this.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value: keep the old content alive until the move.
    Value old(std::move(*this));
    data_ = std::move(other.data_);
  }
  return *this;
}

// release_children empties nested containers first, so the variant's own destructor frees only
// shallow ones.
Value::~Value() { release_children(); }

// Moves nested containers onto an explicit stack so that no destructor recurses.
void Value::release_children() noexcept {
  // Fast path: when no child has children of its own, plain destruction recurses only one level
  // and needs no stack.
  auto nested = [](const Value& v) {
    if (v.packed() != nullptr) return false;
    if (v.is_array()) {
      for (const Value& c : v.as_array()) {
        if (has_children(c)) return true;
      }
    } else if (v.is_object()) {
      for (const Member& m : v.as_object()) {
        if (has_children(m.value)) return true;
      }
    }
    return false;
  };
  if (!nested(*this)) return;
  std::vector<Value> stack;
  // steal moves each child that has children onto the stack, then clears the container, so clear
  // destroys only childless values.
  auto steal = [&stack](Value& v) {
    if (auto* a = std::get_if<Array>(&v.data_)) {
      for (Value& c : *a) {
        if (has_children(c)) stack.push_back(std::move(c));
      }
      a->clear();
    } else if (auto* o = std::get_if<Object>(&v.data_)) {
      for (Member& m : *o) {
        if (has_children(m.value)) stack.push_back(std::move(m.value));
      }
      o->clear();
    }
  };
  steal(*this);
  while (!stack.empty()) {
    // The value is popped before steal so the stack does not hold it; its nested children are
    // pushed, and v is then destroyed holding only leaves.
    Value v = std::move(stack.back());
    stack.pop_back();
    steal(v);
  }
}

bool Value::as_bool() const {
  TERVANE_CHECK(is_bool(), "json value is not a boolean");
  return std::get<bool>(data_);
}

std::uint64_t Value::as_u64() const {
  TERVANE_CHECK(kind() == Kind::U64, "json value is not an unsigned integer");
  return std::get<std::uint64_t>(data_);
}

std::int64_t Value::as_i64() const {
  TERVANE_CHECK(kind() == Kind::I64, "json value is not a negative integer");
  return std::get<std::int64_t>(data_);
}

double Value::as_f64() const {
  TERVANE_CHECK(kind() == Kind::F64, "json value is not a float");
  return std::get<Float>(data_).f64;
}

const std::string& Value::as_string() const {
  TERVANE_CHECK(is_string(), "json value is not a string");
  return std::get<std::string>(data_);
}

const Array& Value::as_array() const {
  // Uses holds_alternative rather than is_array, so a packed array fails this check even though
  // kind() reports Array.
  TERVANE_CHECK(std::holds_alternative<Array>(data_), "json value is not an unpacked array");
  return std::get<Array>(data_);
}

Array& Value::as_array() {
  TERVANE_CHECK(std::holds_alternative<Array>(data_), "json value is not an unpacked array");
  return std::get<Array>(data_);
}

const PackedArray* Value::packed() const noexcept {
  const auto* p = std::get_if<std::shared_ptr<const PackedArray>>(&data_);
  if (p == nullptr) return nullptr;
  // A null shared pointer reads as the empty packed array, so such a value still acts as an array
  // of length 0.
  return *p != nullptr ? p->get() : &kEmptyPacked;
}

std::size_t Value::array_size() const {
  if (const PackedArray* p = packed()) return p->size();
  return as_array().size();
}

Value Value::element(std::size_t i) const {
  // Packed elements are built on each call; plain elements are copied.
  if (const PackedArray* p = packed()) return p->at(i);
  const Array& a = as_array();
  TERVANE_CHECK(i < a.size(), "json array index out of range");
  return a[i];
}

const Object& Value::as_object() const {
  TERVANE_CHECK(is_object(), "json value is not an object");
  return std::get<Object>(data_);
}

double Value::to_f64() const {
  switch (kind()) {
    case Kind::U64:
      // Integers above 2^53 round to the nearest double; for example 2^53+1 gives 2^53.
      return static_cast<double>(std::get<std::uint64_t>(data_));
    case Kind::I64:
      return static_cast<double>(std::get<std::int64_t>(data_));
    case Kind::F64:
      return std::get<Float>(data_).f64;
    case Kind::Null:
    case Kind::Bool:
    case Kind::String:
    case Kind::Array:
    case Kind::Object:
      break;
  }
  // Every non-number kind reaches this panic.
  panic("json value is not a number");
}

float Value::to_f32() const {
  switch (kind()) {
    case Kind::U64:
      return static_cast<float>(std::get<std::uint64_t>(data_));
    case Kind::I64:
      return static_cast<float>(std::get<std::int64_t>(data_));
    case Kind::F64:
      // Uses the stored f32 instead of narrowing f64, so parsed floats keep their direct rounding.
      return std::get<Float>(data_).f32;
    case Kind::Null:
    case Kind::Bool:
    case Kind::String:
    case Kind::Array:
    case Kind::Object:
      break;
  }
  panic("json value is not a number");
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = std::get<Object>(data_);
  // Binary search works because objects are sorted by key with the same byte comparison that
  // object() sorts by.
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  return it != o.end() && it->key == key ? &it->value : nullptr;
}

void Value::set(std::string key, Value value) {
  TERVANE_CHECK(is_object(), "json value is not an object");
  Object& o = std::get<Object>(data_);
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const Member& m, const std::string& k) { return m.key < k; });
  if (it != o.end() && it->key == key) {
    it->value = std::move(value);
  } else {
    // Inserting at the lower bound keeps the order; an existing key is replaced in place, so keys
    // stay unique.
    o.insert(it, Member{std::move(key), std::move(value)});
  }
}

void Value::push_back(Value value) { as_array().push_back(std::move(value)); }

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Value::Kind::U64:
      return a.as_u64() == b.as_u64();
    case Value::Kind::I64:
      return a.as_i64() == b.as_i64();
    case Value::Kind::F64:
      // Compares only the f64 half and ignores f32; NaN compares unequal to itself.
      return a.as_f64() == b.as_f64();
    case Value::Kind::String:
      return a.as_string() == b.as_string();
    case Value::Kind::Array: {
      // Two plain arrays compare vector to vector. If either side is packed, the arrays compare
      // element by element, so a packed integer [1,2] equals a plain array of U64 1 and 2.
      if (a.packed() == nullptr && b.packed() == nullptr) return a.as_array() == b.as_array();
      if (a.array_size() != b.array_size()) return false;
      for (std::size_t i = 0; i < a.array_size(); ++i) {
        if (!(a.element(i) == b.element(i))) return false;
      }
      return true;
    }
    case Value::Kind::Object: {
      const Object& x = a.as_object();
      const Object& y = b.as_object();
      if (x.size() != y.size()) return false;
      // Both sides are sorted, so equal objects hold the same keys at the same positions.
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].key != y[i].key || !(x[i].value == y[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

std::shared_ptr<const PackedArray> PackedArray::of_integers(std::vector<std::int64_t> v) {
  // Only the vector of the chosen form is filled; the other two stay empty, and size() reads only
  // the vector of the form.
  auto out = std::make_shared<PackedArray>();
  out->form_ = Form::Integer;
  out->integers_ = std::move(v);
  return out;
}

std::shared_ptr<const PackedArray> PackedArray::of_f32(std::vector<float> v) {
  auto out = std::make_shared<PackedArray>();
  out->form_ = Form::F32;
  out->f32_ = std::move(v);
  return out;
}

std::shared_ptr<const PackedArray> PackedArray::of_f64(std::vector<double> v) {
  auto out = std::make_shared<PackedArray>();
  out->form_ = Form::F64;
  out->f64_ = std::move(v);
  return out;
}

std::size_t PackedArray::size() const noexcept {
  switch (form_) {
    case Form::Integer:
      return integers_.size();
    case Form::F32:
      return f32_.size();
    case Form::F64:
      return f64_.size();
  }
  return 0;
}

Value PackedArray::at(std::size_t i) const {
  TERVANE_CHECK(i < size(), "packed array index out of range");
  switch (form_) {
    case Form::Integer:
      // Integer elements become U64 when non-negative and I64 otherwise; F32 elements go through
      // Value(float), so to_f32 gives them back exactly.
      return Value(integers_[i]);
    case Form::F32:
      return Value(f32_[i]);
    case Form::F64:
      return Value(f64_[i]);
  }
  return Value();
}

std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "boolean";
    case Value::Kind::U64:
      return "unsigned integer";
    case Value::Kind::I64:
      return "negative integer";
    case Value::Kind::F64:
      return "float";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
  }
  // Reached only for a kind outside the enumerators.
  return "";
}

}  // namespace tervane::json
