#pragma once

#include <vector>

#include "Support/PayloadConversions.h"

namespace Kor::Sorn::Descriptors::Testing {

using namespace ::Kor::Testing;

// One row per descriptor type with a reader and a writer.
const std::vector<PayloadFixture>& DescriptorFixtures();

} // namespace Kor::Sorn::Descriptors::Testing
