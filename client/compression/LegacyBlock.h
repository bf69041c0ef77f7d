#pragma once
// LegacyBlock: the compressed read answers of servers older than 4.0.0.120, which compress
// with Snappy's raw format instead of SynLZ. Only the client restores them, so only the client
// library links Snappy: the stream client hands RestoreLegacyBlock to the answer codec of a
// session (SessionAnswerDecoder's legacy decoder).
#include <cstdint>
#include <span>

namespace ds {

// Decodes block into out: true when it decodes to exactly out.size() bytes. A block that
// announces another length, or that is broken, writes nothing beyond out and gives false.
// Safe from any thread.
bool RestoreLegacyBlock(std::span<const uint8_t> block, std::span<uint8_t> out);

}  // namespace ds
