// Runs every payload fixture and every enumeration table of the request payloads through the
// shared fixture runner.

#include "PayloadFixtures.h"
#include "PayloadRegistry.h"
#include "Support/PayloadFixtureSuite.h"

namespace Kor::Sorn::Settings::Testing {
namespace {

INSTANTIATE_TEST_SUITE_P(ProjectPayloads, PayloadFixtureTest, ::testing::ValuesIn(ProjectPayloadFixtures()),
                         [](const auto& info) { return TestName(info.param.type); });
INSTANTIATE_TEST_SUITE_P(AcquisitionPayloads, PayloadFixtureTest,
                         ::testing::ValuesIn(AcquisitionPayloadFixtures()), [](const auto& info) { return TestName(info.param.type); });
INSTANTIATE_TEST_SUITE_P(AllEnumerations, EnumTableTest, ::testing::ValuesIn(EnumTables()),
                         [](const auto& info) { return TestName(info.param.type); });

} // namespace
} // namespace Kor::Sorn::Settings::Testing
