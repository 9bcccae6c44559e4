// Pieces of the store's read queries that only its own code and tests use.
#pragma once

#include <string_view>
#include <vector>

#include "storage/storage.h"

namespace storage {

// Stable sort, largest first, by the key ("pct", "calls", "max_ms", "traces", "total_ms"; any
// other key: average time).
void sortComponents(std::vector<ComponentAgg>& list, std::string_view key);

}  // namespace storage
