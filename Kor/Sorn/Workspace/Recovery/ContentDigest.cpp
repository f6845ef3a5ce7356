#include "Kor/Sorn/Workspace/Recovery/ContentDigest.h"

#include <cerrno>
#include <memory>
#include <vector>

#include <unistd.h>

#include <xxhash.h>

namespace Kor::Sorn {

std::optional<std::uint64_t> DigestOf(int descriptor) {
    const std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state(XXH3_createState(), &XXH3_freeState);
    if (!state || XXH3_64bits_reset(state.get()) != XXH_OK) {
        errno = ENOMEM;
        return std::nullopt;
    }
    std::vector<char> block(1 << 18);
    for (off_t offset = 0;;) {
        const ssize_t read = pread(descriptor, block.data(), block.size(), offset);
        if (read < 0 && errno == EINTR) {
            continue;
        }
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
