/*
 * Checks the names and colours of requests against fixed limits and throws a message that states
 * the limit.
 */
#include "Kor/Sorn/Workspace/RequestLimits.h"

#include "Kor/Core/Exception.h"

namespace Kor::Sorn {

void CheckName(const std::string& name, const std::string& kind) {
    // Bytes are counted, not characters: 128 two-byte letters make 256 and are refused.
    if (name.size() > maximumNameBytes) {
        KOR_THROW("The " + kind + " name is too long: " + std::to_string(name.size()) + " bytes.  A name may hold at most " +
                  std::to_string(maximumNameBytes) + " bytes.");
    }
}

void CheckColor(const std::vector<float>& color) {
    // An empty colour skips the loop and stays valid.
    bool valid = color.empty() || color.size() == 4;
    for (const float component : color) {
        // Written this way round, a NaN fails as well.
        valid = valid && component >= 0 && component <= 1;
    }
    if (!valid) {
        KOR_THROW("The colour is not valid.  A colour holds 4 values (red, green, blue and alpha), each from 0 to 1, "
                  "or none at all.");
    }
}

} // namespace Kor::Sorn
