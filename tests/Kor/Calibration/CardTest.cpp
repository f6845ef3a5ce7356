/*
 * Pins down how a calibration card picks its marker codes, refuses impossible boards, measures its
 * outline, draws itself and travels through JSON. Two helpers serve the tests: one turns a thrown
 * Kor::Exception into its message, the other compares marker code tables byte by byte. Expected
 * messages are compared as whole strings, so rewording an exception fails these tests. The JSON
 * tests build on the constructor's rules, since reading a card reports the same messages as
 * constructing one.
 */
#include <gtest/gtest.h>
#include <opencv2/aruco/charuco.hpp>

#include "Kor/Calibration/Card.h"
#include "Kor/Core/Exception.h"

namespace {

using Kor::json;
using Kor::Calibration::Card;

// Returns a marker text when nothing is thrown, so a missing failure shows up as a readable
// mismatch against the expected message. Exceptions of other types pass through and fail the test
// in the runner.
std::string FailureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Kor::Exception& error) {
        return error.Message();
    }
    return "no failure";
}

// The row counts are compared first because cv::norm needs matrices of equal size. A maximum
// absolute difference of 0 then means every byte agrees.
bool SameCodes(const cv::Ptr<cv::aruco::Dictionary>& a, const cv::Mat& rows) {
    return a->bytesList.rows == rows.rows && cv::norm(a->bytesList, rows, cv::NORM_INF) == 0;
}

TEST(CalibrationCard, ChoosesTheSmallestDictionaryThatHoldsTheMarkerRange) {
    const auto dict50 = cv::aruco::getPredefinedDictionary(cv::aruco::DICT_4X4_50);
    const auto dict100 = cv::aruco::getPredefinedDictionary(cv::aruco::DICT_4X4_100);
    const auto dict1000 = cv::aruco::getPredefinedDictionary(cv::aruco::DICT_4X4_1000);

    // An 11 by 9 board has 99 squares and carries a marker on every second one, 99 / 2 = 49
    // rounded down, which fits the 50-code dictionary.
    const Card card(cv::Size(11, 9), 22, 11, 0, 0, 0, 0, 0);
    EXPECT_EQ(card.Board()->ids.size(), 49u);
    EXPECT_TRUE(SameCodes(card.Board()->dictionary, dict50->bytesList));

    // Markers 49 to 79 of the predefined family, renumbered from 0.
    const Card offset(cv::Size(7, 9), 22, 11, 0, 0, 0, 0, 49);
    // 63 squares give 31 markers. Starting at 49 they end before 80, which is past 50, so the
    // 100-code dictionary is needed.
    EXPECT_EQ(offset.Board()->ids.size(), 31u);
    EXPECT_TRUE(SameCodes(offset.Board()->dictionary, dict100->bytesList.rowRange(49, 80)));
    EXPECT_EQ(offset.MarkerOffset(), 49);

    // The arguments are a count and a first marker, and their sum decides the dictionary: 50 still
    // fits the first, 51 needs the next, 500 + 500 = 1000 just fits the last, and 501 + 500 = 1001
    // is refused.
    EXPECT_TRUE(SameCodes(Kor::Calibration::PredefinedDictionary(50, 0), dict50->bytesList));
    EXPECT_TRUE(SameCodes(Kor::Calibration::PredefinedDictionary(51, 0), dict100->bytesList));
    EXPECT_TRUE(SameCodes(Kor::Calibration::PredefinedDictionary(500, 500), dict1000->bytesList.rowRange(500, 1000)));
    EXPECT_EQ(FailureOf([] { Kor::Calibration::PredefinedDictionary(501, 500); }),
              "More than 1000 aruco markers is not supported.");
    EXPECT_EQ(Card(cv::Size(5, 5), 20, 10, 0, 0, 0, 0, 0).Board()->ids.size(), 12u);
}

TEST(CalibrationCard, RefusesBoardsItCannotMakeBeforeAllocatingThem) {
    // The order of the checks shows in the messages. A 1 by 4000 board would hold 2000 markers and
    // is refused for that count, while 1 by 9, with 4 markers, gets as far as the complaint about
    // its width. NaN fails every ordered comparison, so a check written as "refuse if not greater"
    // catches it where "refuse if less or equal" would let it through.
    const struct {
        cv::Size size;
        float square, marker, margin;
        int offset;
        const char* message;
    } cases[] = {
        {{1, 9}, 20, 10, 0, 0, "The board width and height must be greater than 1."},
        {{9, -3}, 20, 10, 0, 0, "The board width and height must be greater than 1."},
        {{11, 9}, 0, 10, 0, 0, "The square length must be positive."},
        {{11, 9}, std::numeric_limits<float>::quiet_NaN(), 10, 0, 0, "The square length must be positive."},
        {{11, 9}, std::numeric_limits<float>::infinity(), 10, 0, 0, "The square length must be positive."},
        {{11, 9}, 20, 20, 0, 0, "The marker length must less than the square length."},
        {{11, 9}, 20, std::numeric_limits<float>::quiet_NaN(), 0, 0, "The marker length must less than the square length."},
        {{11, 9}, 20, 10, -1, 0, "The board margins must be greater or equal to zero."},
        {{11, 9}, 20, 10, std::numeric_limits<float>::infinity(), 0, "The board margins must be greater or equal to zero."},
        // Sizes whose marker count wraps around in 32 bits, and offsets that would overflow.
        {{65536, 65536}, 20, 10, 0, 0, "More than 1000 aruco markers is not supported."},
        {{7, 9}, 20, 10, 0, 2147483647, "More than 1000 aruco markers is not supported."},
        {{1, 4000}, 20, 10, 0, 0, "More than 1000 aruco markers is not supported."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FailureOf([&c] { Card(c.size, c.square, c.marker, c.margin, 0, 0, 0, c.offset); }), c.message)
            << c.size << " " << c.square << " " << c.marker << " " << c.margin << " " << c.offset;
    }
    // A marker length of 0 is not refused but replaced by half the square length, here 20 / 2 =
    // 10.
    EXPECT_FLOAT_EQ(Card(cv::Size(11, 9), 20, 0, 0, 0, 0, 0, 0).MarkerLength(), 10);
}

TEST(CalibrationCard, DescribesItsOutlineAndEmptiness) {
    // The four margins are all different so that a swapped pair shows. Their order is left, right,
    // top, bottom: the right edge is 11 * 2 + 1.5 = 23.5 and the bottom edge 9 * 2 + 2.5 = 20.5,
    // measured from the corner of the squares.
    const Card card(cv::Size(11, 9), 2, 1, 1, 1.5f, 2, 2.5f, 0);
    EXPECT_TRUE(card.IsValid());
    EXPECT_FLOAT_EQ(card.LeftEdge(), -1);
    EXPECT_FLOAT_EQ(card.RightEdge(), 23.5f);
    EXPECT_FLOAT_EQ(card.TopEdge(), -2);
    EXPECT_FLOAT_EQ(card.BottomEdge(), 20.5f);
    EXPECT_EQ(card.Size(), cv::Size(11, 9));

    const Card empty;
    EXPECT_FALSE(empty.IsValid());
    EXPECT_EQ(empty.Size(), cv::Size(0, 0));
    EXPECT_EQ(empty.SquareLength(), 0);
    EXPECT_EQ(empty.RightEdge(), 0);
    EXPECT_EQ(FailureOf([&empty] { empty.Draw(10, 2, 1); }),
              "Cannot detect charuco corners.  The calibration card has not been specified.");
}

TEST(CalibrationCard, DrawsAGreyImageSizedByItsCells) {
    const cv::Mat image = Card(cv::Size(11, 9), 22, 11, 0, 0, 0, 0, 0).Draw(10, 2, 1);
    // 284 = 11 * 24 + 20 and 236 = 9 * 24 + 20, which fits squares of 24 pixels with a border of
    // 10 on each side.
    EXPECT_EQ(image.cols, 284);
    EXPECT_EQ(image.rows, 236);
    EXPECT_EQ(image.type(), CV_8UC1);
}

TEST(CalibrationCard, JsonWritesNonZeroValuesAndRebuildsTheCard) {
    const Card plain(cv::Size(11, 9), 22, 11, 0, 0, 0, 0, 0);
    // The zero margins and zero offset are left out, and the keys come out in alphabetical order
    // because the JSON object sorts them.
    EXPECT_EQ(json(plain).dump(), R"({"markerLength":11.0,"size":[11,9],"squareLength":22.0})");
    EXPECT_TRUE(json(Card()).is_null());

    // 0.1f has no exact binary value, so a rounded length in the JSON would break the exact
    // comparisons after reading back.
    const Card full(cv::Size(7, 9), 0.1f, 0.05f, 1, 2, 3, 4, 49);
    const json written = full;
    // Lengths are the exact values of the floats.
    EXPECT_EQ(written.at("squareLength").get<double>(), static_cast<double>(0.1f));
    const Card read = written.get<Card>();
    EXPECT_EQ(read.Size(), full.Size());
    EXPECT_EQ(read.SquareLength(), full.SquareLength());
    EXPECT_EQ(read.MarkerLength(), full.MarkerLength());
    EXPECT_EQ(read.BottomMargin(), 4);
    EXPECT_EQ(read.MarkerOffset(), 49);
    // Comparing the JSON again covers the three margins that are not checked one by one.
    EXPECT_EQ(json(read), written);
}

TEST(CalibrationCard, JsonReadsIncompleteCardsAsEmptyAndRefusesBadOnes) {
    // A zero width, a missing square length, an empty object and a value that is not an object all
    // give a card without a board instead of an exception.
    for (const char* text : {R"({"size": [0, 9], "squareLength": 20})", R"({"size": [11, 9]})", "{}", "[1]"}) {
        EXPECT_FALSE(json::parse(text).get<Card>().Board()) << text;
    }
    const struct {
        const char* text;
        const char* message;
    } refused[] = {
        {R"({"size": [1, 9], "squareLength": 20})", "The board width and height must be greater than 1."},
        {R"({"size": [65536, 65536], "squareLength": 20})", "More than 1000 aruco markers is not supported."},
        {R"({"size": [7, 9], "squareLength": 20, "markerOffset": 2147483647})",
         "More than 1000 aruco markers is not supported."},
    };
    for (const auto& c : refused) {
        // Reading into a card that already holds a 5 by 5 board shows that a refused text leaves
        // the old card in place.
        Card card(cv::Size(5, 5), 20, 10, 0, 0, 0, 0, 0);
        EXPECT_EQ(FailureOf([&] { from_json(json::parse(c.text), card); }), c.message) << c.text;
        EXPECT_EQ(card.Size(), cv::Size(5, 5));
    }
    // Malformed JSON surfaces as the JSON library's own exceptions, not as Kor::Exception: a wrong
    // type gives type_error, a missing second array element out_of_range.
    EXPECT_THROW(json::parse(R"({"size": 5, "squareLength": 20})").get<Card>(), json::type_error);
    EXPECT_THROW(json::parse(R"({"size": [5], "squareLength": 20})").get<Card>(), json::out_of_range);
    EXPECT_THROW(json::parse(R"({"size": [5, 5], "squareLength": "20"})").get<Card>(), json::type_error);
    // A length beyond the float range is refused as it is read, before it could become infinite.
    EXPECT_THROW(json::parse(R"({"size": [11, 9], "squareLength": 1e39})").get<Card>(), json::out_of_range);
}

} // namespace
