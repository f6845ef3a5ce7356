/*
 * Checks how calibration cards are saved to and read from a JSON file. Valid lists must survive
 * the round trip, and a list with an invalid card must leave the existing file as it was. A file
 * that cannot be used is moved aside under a new name while the reader returns the default cards.
 * Each test works in its own temporary directory.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Sorn/Calibration/DefaultCards.h"
#include "Kor/Sorn/Calibration/CalibrationFiles.h"
#include "Support/LogCapture.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Calibration::Card;
using Kor::Sorn::ReadCalibrationCards;
using Kor::Sorn::SaveCalibrationCards;
using Kor::Sorn::Calibration::DefaultCards;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::WriteFileBytes;

// Compares values exactly, without a tolerance. A difference in length ends only this helper,
// before it can index past the shorter list; the calling test goes on.
void ExpectSameCards(const std::vector<Card>& actual, const std::vector<Card>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE("card " + std::to_string(i));
        EXPECT_EQ(actual[i].Size(), expected[i].Size());
        EXPECT_EQ(actual[i].SquareLength(), expected[i].SquareLength());
        EXPECT_EQ(actual[i].MarkerLength(), expected[i].MarkerLength());
        EXPECT_EQ(actual[i].LeftMargin(), expected[i].LeftMargin());
        EXPECT_EQ(actual[i].RightMargin(), expected[i].RightMargin());
        EXPECT_EQ(actual[i].TopMargin(), expected[i].TopMargin());
        EXPECT_EQ(actual[i].BottomMargin(), expected[i].BottomMargin());
        EXPECT_EQ(actual[i].MarkerOffset(), expected[i].MarkerOffset());
    }
}

// Saved cards read back unchanged, the file is the same bytes each time, and an empty list stays
// empty rather than turning into the defaults.
TEST(CalibrationCardsTest, SavedCardsReadBack) {
    // The last card has four different margins and a fractional square length, so swapped margins
    // or a lost fraction would show.
    const std::vector<std::vector<Card>> lists = {
        DefaultCards(),
        {},
        {Card({5, 7}, 30.5f, 20, 1, 2, 3, 4, 100)},
    };
    TemporaryDirectory directory;
    const std::string path = directory / "Cards.json";
    for (const auto& cards : lists) {
        SCOPED_TRACE(std::to_string(cards.size()) + " cards");
        SaveCalibrationCards(cards, path);
        const std::string bytes = ReadFileBytes(path);
        ExpectSameCards(ReadCalibrationCards(path), cards);
        // Saving what was just read must give the same bytes, so repeated loading and saving does
        // not make the file drift.
        SaveCalibrationCards(ReadCalibrationCards(path), path);
        EXPECT_EQ(ReadFileBytes(path), bytes);
    }
    SaveCalibrationCards({}, path);
    EXPECT_EQ(ReadFileBytes(path), "[]");
}

TEST(CalibrationCardsTest, AnInvalidCardSavesNothing) {
    TemporaryDirectory directory;
    const std::string path = directory / "Cards.json";
    SaveCalibrationCards(DefaultCards(), path);
    const std::string before = ReadFileBytes(path);
    // The valid card comes first, so a save that wrote cards before checking them all would
    // already have changed the file.
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { SaveCalibrationCards({DefaultCards()[0], Card()}, path); }),
              "Cannot save the calibration cards.  One of the cards is invalid.");
    EXPECT_EQ(ReadFileBytes(path), before);
}

// A cards file that cannot be used gives the default cards, a warning and a kept copy of what the
// user had, beside the copies kept before it, none of which it replaces; a missing file gives the
// defaults quietly.
TEST(CalibrationCardsTest, UnusableFileGivesTheDefaultsAndIsKept) {
    // The rows fail at different depths: text that does not parse, JSON of the wrong shape, and
    // well-formed cards with impossible values. 100000 x 100000 squares is 10^10, more than a
    // 32-bit int holds, and 4294967296 is 2^32, which would become 0 if cut to 32 bits.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "abc"},
        {"an object", R"({"size": [5, 7], "squareLength": 10})"},
        {"square length 0", R"([{"size": [5, 7], "squareLength": 0, "markerLength": 5}])"},
        {"marker beyond the square", R"([{"size": [5, 7], "squareLength": 10, "markerLength": 20}])"},
        {"5000 x 5000 squares", R"([{"size": [5000, 5000], "squareLength": 1, "markerLength": 0.5}])"},
        {"100000 x 100000 squares", R"([{"size": [100000, 100000], "squareLength": 1, "markerLength": 0.5}])"},
        {"size beyond int", R"([{"size": [4294967296, 5], "squareLength": 1, "markerLength": 0.5}])"},
        {"size of one number", R"([{"size": [5], "squareLength": 1, "markerLength": 0.5}])"},
        {"truncated", R"([{"size": [5, 7], "squareLe)"},
    };
    TemporaryDirectory directory;
    const std::string path = directory / "Cards.json";
    // Grows by one entry per case: the name of the copy and the bytes it must go on holding.
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        WriteFileBytes(path, text);
        Kor::Testing::LogCapture log;
        ExpectSameCards(ReadCalibrationCards(path), DefaultCards());
        // The first copy is Cards.json.bad, the second Cards.json.bad-1, and the ninth ends in -8.
        const std::string copy = path + ".bad" + (kept.empty() ? "" : "-" + std::to_string(kept.size()));
        kept.emplace_back(copy, text);
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "the file is kept as " + copy + " and"));
        // The file is moved rather than copied, so the path is free again for the next case.
        EXPECT_FALSE(std::filesystem::exists(path));
        for (const auto& [earlier, bytes] : kept) {
            EXPECT_EQ(ReadFileBytes(earlier), bytes) << earlier;
        }
    }

    // With the copies gone the directory is empty, so the last check can show that reading a
    // missing file creates nothing, neither a copy nor a file of defaults.
    for (const auto& entry : kept) {
        std::filesystem::remove(entry.first);
    }
    // A fresh capture, since the ones in the loop ended with their cases.
    Kor::Testing::LogCapture log;
    ExpectSameCards(ReadCalibrationCards(path), DefaultCards());
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_TRUE(std::filesystem::is_empty(directory.Path()));
}

} // namespace
