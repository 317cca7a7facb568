#pragma once
// Reading a generative model's JSON document: the document is read into its unchecked form,
// only whitespace may follow it, and the checked conversion runs last; a conversion failure
// becomes a JSON error carrying its display text at the position where the value ended.
// Every failure comes out as a TervaneError of the JSON kind.
#include <string_view>
#include <utility>

#include "error.h"
#include "json/error.h"
#include "json/source.h"

namespace tervane::diffusion {

// `read` takes a json::Source& and returns the unchecked record; `convert` takes the record
// and returns the model (throwing TervaneError when it is inconsistent).
template <class Read, class Convert>
auto read_document(std::string_view text, Read&& read, Convert&& convert) {
  try {
    json::Source src(text);
    auto unchecked = [&] {
      try {
        return read(src);
      } catch (...) {
        json::rethrow_as_json_error();
      }
    }();
    json::Error end_of_value("");
    try {
      src.fail("");
    } catch (const json::Error& e) {
      end_of_value = e;
    }
    src.finish();
    try {
      return convert(std::move(unchecked));
    } catch (const TervaneError& e) {
      throw json::Error(e.text(), end_of_value.line(), end_of_value.column());
    }
  } catch (json::Error& e) {
    throw TervaneError(std::move(e));
  }
}

}  // namespace tervane::diffusion
