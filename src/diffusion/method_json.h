#pragma once
// The JSON form of a Method: externally tagged enumerations (a variant without fields is
// its bare tag, one with fields an object whose single key is the tag). The same text is
// the `method` of a model document, of a Python request and of the Python property.
#include <string>

#include "diffusion/method.h"
#include "json/source.h"
#include "json/writer.h"

namespace tervane::diffusion {

void write_method(json::Writer& writer, const Method& method);
// Unknown keys are skipped; objects may also come as arrays of their values.
Method read_method(json::Source& src);

// The compact text (no whitespace).
std::string method_to_json(const Method& method);

}  // namespace tervane::diffusion
