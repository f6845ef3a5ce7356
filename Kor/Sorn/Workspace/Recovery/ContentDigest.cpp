#include "Kor/Sorn/Workspace/Recovery/ContentDigest.h"

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <unistd.h>

#include <xxhash.h>

namespace Kor::Sorn {

namespace {

// Reads from the offset until the buffer is full or the file ends; the bytes read, or -1 with
// errno set. A regular file gives fewer bytes than asked for only where it ends, so a short read
// ends it without another call.
ssize_t ReadAt(int descriptor, char* buffer, std::size_t size, off_t offset) {
    for (;;) {
        const ssize_t read = pread(descriptor, buffer, size, offset);
        if (read < 0 && errno == EINTR) {
            continue;
        }
        return read;
    }
}

} // namespace

std::optional<std::uint64_t> DigestOf(int descriptor) {
    // A project file, which every change reads, ends within the first block: it is digested at
    // once, without the state and the large block that a scan's file takes.
    std::array<char, 1 << 14> first;
    const ssize_t head = ReadAt(descriptor, first.data(), first.size(), 0);
    if (head < 0) {
        return std::nullopt;
    }
    if (static_cast<std::size_t>(head) < first.size()) {
        return XXH3_64bits(first.data(), static_cast<std::size_t>(head));
    }
    const std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state(XXH3_createState(), &XXH3_freeState);
    if (!state || XXH3_64bits_reset(state.get()) != XXH_OK) {
        errno = ENOMEM;
        return std::nullopt;
    }
    XXH3_64bits_update(state.get(), first.data(), first.size());
    std::vector<char> block(1 << 18);
    for (off_t offset = head;;) {
        const ssize_t read = ReadAt(descriptor, block.data(), block.size(), offset);
        if (read < 0) {
            return std::nullopt;
        }
        if (read == 0) {
            return XXH3_64bits_digest(state.get());
        }
        XXH3_64bits_update(state.get(), block.data(), static_cast<std::size_t>(read));
        offset += read;
    }
}

} // namespace Kor::Sorn
