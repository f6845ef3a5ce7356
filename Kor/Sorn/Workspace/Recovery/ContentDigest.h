#pragma once

#include <cstdint>
#include <optional>

namespace Kor::Sorn {

// A digest of a file's bytes, by which a change's record knows a file whose inode number or times
// are not those it was recorded with: one touched, copied without its times, or written again with
// the same bytes. 64 bits of XXH3: a file of other bytes bears the same digest by chance alone,
// never by anything a user or a copier does.
//
// Reads the open file from its start to its end; nothing, with errno set, when a read fails.
std::optional<std::uint64_t> DigestOf(int descriptor);

} // namespace Kor::Sorn
