// The report command: a diagnostic report of one domain from the database, to standard output
// or a file.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace diagnostics {

int cmdReport(const std::vector<std::string>& args);

// Replaces the file at path with data (mode 0644) through a temporary file in the same
// directory and a rename, so a reader never sees half a file and a failure leaves whatever was
// there before. Errors read "open PATH: <reason>" or "write PATH: <reason>".
base::Status WriteFileAtomic(const std::string& path, std::string_view data);

}  // namespace diagnostics
