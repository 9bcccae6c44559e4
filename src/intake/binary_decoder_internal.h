// Pieces of binary decoding that only its own code and tests use.
#pragma once

#include <cstdint>
#include <string>

namespace intake {

// The PHP name of an error type code ("E_WARNING"), or "E_<code>" for codes without one.
std::string errorTypeString(int64_t code);

}  // namespace intake
