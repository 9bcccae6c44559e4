// Lists in API answers: an array, or null when there is nothing in it.
#pragma once

#include <iterator>

#include "base/json_writer.h"

namespace api {

// Writes items as a JSON array, calling each(item) to write every element, or null when items
// is empty.
template <class Range, class Fn>
void WriteListOrNull(base::JsonWriter& w, const Range& items, Fn&& each) {
  if (std::empty(items)) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : items) each(item);
  w.EndArray();
}

}  // namespace api
