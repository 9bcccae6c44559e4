// Writes binary trace records the way the PHP extension does, so the simulator can fill real
// rings and tests can round-trip intake::DeserializeTrace.
#pragma once

#include <string>

#include "intake/trace.h"

namespace sim {

// Appends the payload of a type-0 ring record holding t in format version 1 to 5 (0 and below
// write version 2, above 5 write version 5, as the decoder reads them). Fields the version does
// not carry are not written; texts and lists longer than their length or count field allows
// are cut to fit; an absent counter is written as 0; a Level, App or error Type without a code
// is written as a code that decodes to empty ("E_0" for an error type). Times are written as
// the nanosecond count that decodes back to exactly the same milliseconds whenever such a count
// exists, so anything DeserializeTrace produced encodes back to the same trace.
void AppendTraceRecord(std::string* out, const intake::Trace& t, int version);

std::string EncodeTraceRecord(const intake::Trace& t, int version);

}  // namespace sim
