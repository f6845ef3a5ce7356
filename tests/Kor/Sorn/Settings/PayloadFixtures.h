#pragma once

#include <vector>

#include "Support/PayloadConversions.h"

// The payload fixture tables of the request payloads (see PayloadConversions.h for the rules).
namespace Kor::Sorn::Settings::Testing {

using ::Kor::Testing::PayloadFixture;

const std::vector<PayloadFixture>& ProjectPayloadFixtures();
const std::vector<PayloadFixture>& AcquisitionPayloadFixtures();

} // namespace Kor::Sorn::Settings::Testing
