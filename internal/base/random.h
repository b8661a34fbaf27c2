#pragma once
// Randomness from the kernel's secure source, for identifiers that must not repeat or be guessed:
// request and session ids, multipart boundaries, device ids. Any thread.

#include <cstddef>
#include <span>
#include <string>

#include "internal/base/error.h"

namespace qv {

// Fills `out`; an error when the source is unavailable (never partly random bytes).
Error RandomBytes(std::span<unsigned char> out);

// `n` random bytes as 2n lower-case hexadecimal digits; empty when the source fails.
std::string RandomHex(size_t n);

// A random (version 4) UUID in its 8-4-4-4-12 lower-case form; empty when the source fails.
std::string NewUUID();

}  // namespace qv
