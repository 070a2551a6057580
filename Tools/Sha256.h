// SHA-256 of a buffer: the reports name their input files by content.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel {

/// SHA-256 in lower-case hex, as sha256sum prints it.
std::string Sha256Hex(const uint8_t *Bytes, size_t Size);

namespace sha256 {

/// How the 64-byte blocks are compressed: the same digest either way.
enum class Engine {
  Portable,       ///< plain 32-bit arithmetic
  ShaExtensions,  ///< the x86 SHA instructions (SHA256RNDS2, SHA256MSG1/2), about eight times as fast
};

/// Whether this processor has the SHA instructions (and SSSE3 and SSE4.1, which their use needs).
bool HasShaExtensions();
/// The engine Sha256Hex uses here: the SHA instructions where the processor has them.
Engine Fastest();
/// The digest of Bytes by that engine (ShaExtensions only where HasShaExtensions()).
std::array<uint8_t, 32> Digest(const uint8_t *Bytes, size_t Size, Engine With);

} // namespace sha256

} // namespace quorvel
