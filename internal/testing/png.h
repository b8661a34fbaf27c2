#pragma once
// Pictures of software-rendered frames kept as test artifacts: premultiplied RGBA written as a
// PNG file (uncompressed deflate, so there is no dependency), and a stable checksum of the pixels
// for comparing frames with values checked in beside the test. Any thread.

#include <cstdint>
#include <span>
#include <string>

namespace qv::testing {

// The PNG file of a `width` x `height` picture of premultiplied RGBA rows, `stride` bytes apart.
std::string EncodePNG(int width, int height, int stride, std::span<const uint8_t> premultiplied);
// Writes that file to `path`; false when it cannot be written.
bool WritePNG(const std::string& path, int width, int height, int stride,
              std::span<const uint8_t> premultiplied);

// FNV-1a (64 bits) of the bytes, as 16 lower-case hexadecimal digits.
std::string Checksum(std::span<const uint8_t> bytes);

}  // namespace qv::testing
