/*
 * Checks the tables that turn task and message numbers into names: selected numbers must give
 * fixed names, and numbers outside a table must throw instead of returning something.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "Kor/Sorn/SornTask.h"

namespace {

using namespace Kor::Sorn;

TEST(SornTaskTest, NamesSitAtTheirIndexesAndTheTableEndsAt106) {
    const struct {
        int index;
        const char* name;
    } rows[] = {{0, "CaptureCalibrationImage"}, {4, "SetProcessingDevices"}, {15, "TestScanData"},
                {24, "PopSettings"},            {39, "HasTurntable"},        {60, "ScanData"},
                {61, "NewScan"},                {96, "GetProtocolInfo"},     {106, "DiscoverScanners"}};
    for (const auto& row : rows) {
        EXPECT_EQ(SornTask::Name(static_cast<SornTask::Type>(row.index)), row.name) << row.index;
    }
    EXPECT_EQ(SornTask::Name(SornTask::ScanData), "ScanData");
    // The last valid index is 106, so 107 and -1 are the nearest values outside the table on
    // either side.
    EXPECT_THROW(SornTask::Name(static_cast<SornTask::Type>(107)), std::out_of_range);
    EXPECT_THROW(SornTask::Name(static_cast<SornTask::Type>(-1)), std::out_of_range);

    std::set<std::string> names;
    // The set drops duplicates, so two tasks sharing a name would leave 106 entries or fewer.
    for (int index = 0; index < 107; ++index) {
        names.insert(SornTask::Name(static_cast<SornTask::Type>(index)));
    }
    EXPECT_EQ(names.size(), 107U) << "every task has a name of its own";
}

TEST(SornTaskTest, NotificationTableHasOneName) {
    EXPECT_EQ(Message::String(Message::HasTurntable), "HasTurntable");
    EXPECT_THROW(Message::String(static_cast<Message::Type>(1)), std::out_of_range);
}

} // namespace
