/*
 * Takes over the new descriptor before closing the old one; passing the number already held closes
 * nothing.
 */
#include "Kor/Core/UniqueDescriptor.h"

#include <unistd.h>

namespace Kor {

void UniqueDescriptor::Reset(int descriptor) noexcept {
    const int previous = m_descriptor;
    m_descriptor = descriptor;
    if (previous >= 0 && previous != descriptor) {
        close(previous);
    }
}

} // namespace Kor
