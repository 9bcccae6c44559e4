// The commands write through base's terminal output helpers.
#pragma once

#include "base/term.h"

namespace cmd {

using base::BufferStdout;
using base::FlushStdout;
using base::WriteStderr;
using base::WriteStdout;

}  // namespace cmd
