/*
 * Implements the parts of Source that need more than a one-line dispatch. These are the integer
 * reads, which take an Integer from the text or tree reader and check it against the target type's
 * range, and the rethrow helpers called from catch blocks. Each helper asks pending_message to
 * sort the exception in flight, lets a positioned json::Error pass through unchanged, and turns
 * every other message into a json::Error.
 */
#include "json/source.h"

#include <new>

#include "json/messages.h"
#include "panic.h"

namespace tervane::json {

std::uint64_t Source::unsigned_in_range(std::uint64_t max, std::string_view name) {
  const Integer n = text_mode_ ? text_.read_integer(name) : tree_.read_integer(name);
  // A negative literal can never fit an unsigned target, so it is reported by its signed value.
  if (n.negative) fail(invalid_value(describe_i64(n.i), name));
  if (n.u > max) fail(invalid_value(describe_u64(n.u), name));
  return n.u;
}

std::int64_t Source::signed_in_range(std::int64_t min, std::int64_t max, std::string_view name) {
  const Integer n = text_mode_ ? text_.read_integer(name) : tree_.read_integer(name);
  if (n.negative) {
    if (n.i < min) fail(invalid_value(describe_i64(n.i), name));
    return n.i;
  }
  // Non-negative literals arrive only in n.u; comparing as unsigned accepts values up to max
  // without converting values above INT64_MAX, which would not fit.
  if (n.u > static_cast<std::uint64_t>(max)) fail(invalid_value(describe_u64(n.u), name));
  return static_cast<std::int64_t>(n.u);
}

const Value* Source::tree_value() const noexcept { return text_mode_ ? nullptr : tree_.next(); }

namespace {

// The exception in flight as a json::Error message, or rethrown unchanged when it must
// not become one (a positioned json::Error, a panic, an allocation failure, anything
// that is no std::exception).
std::string pending_message(bool& positioned_error) {
  positioned_error = false;
  try {
    // Rethrowing the current exception lets the handlers below sort it; outside a catch block
    // there is none in flight and this calls std::terminate.
    throw;
  } catch (const Error& e) {
    if (e.has_position()) {
      positioned_error = true;
      return {};
    }
    return e.message();
  } catch (const Panic&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

void Source::rethrow_from_array() {
  bool positioned = false;
  std::string message = pending_message(positioned);
  if (positioned) throw;
  // The tree path has no positions, so the message is thrown as a plain json::Error.
  if (!text_mode_) throw Error(std::move(message));
  // On the text path the abandon step runs first, so fail attaches the position reached after the
  // container's closing bracket or comma.
  text_.abandon_array();
  text_.fail(std::move(message));
}

void Source::rethrow_from_object() {
  bool positioned = false;
  std::string message = pending_message(positioned);
  if (positioned) throw;
  if (!text_mode_) throw Error(std::move(message));
  text_.abandon_object();
  text_.fail(std::move(message));
}

void rethrow_as_json_error() {
  bool positioned = false;
  std::string message = pending_message(positioned);
  if (positioned) throw;
  throw Error(std::move(message));
}

}  // namespace tervane::json
