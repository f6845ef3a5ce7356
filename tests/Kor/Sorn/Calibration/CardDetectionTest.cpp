/*
 * Checks the two default cards and the detection that turns an image and a card into corners, an
 * outline of four points and a success flag. The expected outline comes from a homography on a
 * real photograph, and from the known projection on rendered views. In both cases board
 * coordinates are mapped into the image and compared in pixels. Failing calls get a result that
 * already holds values, which shows that detection clears it.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/aruco/dictionary.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Kor/Sorn/Calibration/CardDetection.h"
#include "Kor/Sorn/Calibration/DefaultCards.h"
#include "Support/ExampleData.h"
#include "Support/RenderedCard.h"

namespace {

using Kor::Calibration::Card;
using Kor::Sorn::Calibration::DetectCard;
using Kor::Sorn::Calibration::DetectedCard;
using Kor::Testing::RenderedCard;

// Outline of the whole board in card units, starting at the origin and going along the width
// first. Detection falls back to it when no target of four points is given, so the order of the
// corners must match that of the returned quad. For 11 x 9 squares of 22 it is 242 by 198.
std::vector<cv::Point2f> BoardRectangle(const Card& card) {
    const float w = static_cast<float>(card.Size().width) * card.SquareLength();
    const float h = static_cast<float>(card.Size().height) * card.SquareLength();
    return {{0, 0}, {w, 0}, {w, h}, {0, h}};
}

// What a failed detection must leave behind: no field may keep a value from an earlier call.
void ExpectEmpty(const DetectedCard& result) {
    EXPECT_EQ(result.size, cv::Size(0, 0));
    EXPECT_TRUE(result.quad.empty());
    EXPECT_TRUE(result.corners.empty());
    EXPECT_FALSE(result.target.has_value());
}

TEST(DefaultCardsTest, TwoValidCardsWithDisjointMarkers) {
    const auto& cards = Kor::Sorn::Calibration::DefaultCards();
    ASSERT_EQ(cards.size(), 2u);
    struct Expected {
        cv::Size size;
        float square;
        float marker;
        int offset;
    };
    // The offset keeps the marker ids apart. A board of 11 x 9 has 99 squares, of which 49 carry
    // markers with ids 0 to 48, so the second card starts at 49.
    const Expected expected[] = {{{11, 9}, 22, 11, 0}, {{7, 9}, 11, 5.5f, 49}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("card " + std::to_string(i + 1));
        EXPECT_TRUE(cards[i].IsValid());
        EXPECT_EQ(cards[i].Size(), expected[i].size);
        EXPECT_EQ(cards[i].SquareLength(), expected[i].square);
        EXPECT_EQ(cards[i].MarkerLength(), expected[i].marker);
        EXPECT_EQ(cards[i].MarkerOffset(), expected[i].offset);
        EXPECT_EQ(cards[i].LeftMargin(), 24);
        EXPECT_EQ(cards[i].RightMargin(), 24.5f);
        EXPECT_EQ(cards[i].TopMargin(), 24.5f);
        EXPECT_EQ(cards[i].BottomMargin(), 24.5f);
    }
}

// A real photograph of a printed card, with a real lens: all 24 corners are found and the fitted
// outline explains them to within a pixel.
TEST(DetectCardTest, FindsThePrintedCardOfARealPhoto) {
    const std::string path =
        Kor::Testing::PackageFilePath("/usr/share/doc/opencv-doc/opencv4/html/choriginal.jpg", "opencv-doc");
    // Ignoring the orientation tag keeps the pixels as stored instead of letting the loader rotate
    // them.
    const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    ASSERT_FALSE(image.empty());
    // A board of 5 x 7 squares has 4 x 6 = 24 inner corners, the count expected below. Lengths are
    // 0.04 and 0.02 here, so the homography works in those units.
    const Card card(cv::makePtr<cv::aruco::Dictionary>(cv::aruco::getPredefinedDictionary(cv::aruco::DICT_6X6_250)),
                    cv::Size(5, 7), 0.04f, 0.02f, 0, 0, 0, 0);
    DetectedCard result;
    ASSERT_TRUE(DetectCard(result, image, card, {}, {1, 1}));
    EXPECT_EQ(result.size, cv::Size(5, 7));
    ASSERT_EQ(result.corners.size(), 24u);
    ASSERT_EQ(result.quad.size(), 4u);

    // The homography is rebuilt from the returned quad alone, so a small error below means that
    // the outline and the corners agree with each other.
    const cv::Matx33d H = cv::getPerspectiveTransform(BoardRectangle(card), result.quad);
    const auto corners = card.DetectCorners(image, nullptr);
    ASSERT_EQ(corners.size(), 24u);
    double sum = 0;
    // Corners are paired by index, which relies on both detections listing them in the same order.
    // The root of the mean squared distance must stay below one pixel.
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const cv::Point2d mapped = RenderedCard::Apply(H, {corners[i].objectPoint.x, corners[i].objectPoint.y});
        sum += std::pow(cv::norm(mapped - cv::Point2d(result.corners[i])), 2);
    }
    EXPECT_LT(std::sqrt(sum / 24), 1.0);
}

// On rendered views the outline lies where the card really is, for the board rectangle and for
// a target outline, and a scale moves it with the corners.
TEST(DetectCardTest, OutlineMatchesTheRenderedTruth) {
    RenderedCard rendered(Kor::Sorn::Calibration::DefaultCards()[0]);
    const std::vector<cv::Point2f> view = {{60, 50}, {700, 80}, {680, 560}, {90, 590}};
    const cv::Mat image = rendered.Render(view, cv::Size(800, 640), 7);
    const std::vector<cv::Point2f> target = {{22, 22}, {110, 22}, {110, 88}, {22, 88}};
    struct Case {
        const char* name;
        std::vector<cv::Point2f> target;
        cv::Vec2d scale;
    };
    // A target counts only with exactly four points; the row with three must give the same outline
    // as an empty one. The uneven scale would expose swapped axes.
    const std::vector<Case> cases = {
        {"board rectangle", {}, {1, 1}},
        {"target outline", target, {1, 1}},
        {"three points give the board", {target[0], target[1], target[2]}, {1, 1}},
        {"half scale", target, {0.5, 0.5}},
        {"uneven scale", {}, {0.5, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DetectedCard result;
        ASSERT_TRUE(DetectCard(result, image, rendered.card, c.target, c.scale));
        EXPECT_EQ(result.size, cv::Size(11, 9));
        // Eight is the smallest count accepted here; the test below shows that a view with at most
        // seven is refused.
        EXPECT_GE(result.corners.size(), 8u);
        const auto outline = c.target.size() == 4 ? c.target : BoardRectangle(rendered.card);
        ASSERT_EQ(result.quad.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            // The truth is projected at full image size and then scaled per axis, because the
            // scale applies to the returned points and not to the image passed in.
            cv::Point2d truth = rendered.Truth({outline[i].x, outline[i].y, 0});
            truth.x *= c.scale[0];
            truth.y *= c.scale[1];
            EXPECT_LT(cv::norm(cv::Point2d(result.quad[i]) - truth), 0.5) << "corner " << i;
        }
    }
}

TEST(DetectCardTest, NothingUsableGivesFalseAndAnEmptyResult) {
    RenderedCard rendered(Kor::Sorn::Calibration::DefaultCards()[0]);
    const cv::Mat image = rendered.Render({{60, 50}, {700, 80}, {680, 560}, {90, 590}}, cv::Size(800, 640), 9);
    // Grey out all but the top-left part of the card, leaving 7 corners: 4 columns of the first
    // row and 3 of the second.
    cv::Mat partial = image.clone();
    const float s = rendered.card.SquareLength();
    std::vector<cv::Point> keep;
    // The polygon is a step shape whose edges run through the middle of squares, away from the
    // corners. Down to 1.5 squares it is 4.5 wide and keeps the corners at 1, 2, 3 and 4; from
    // there to 2.5 squares it is 3.5 wide and keeps those at 1, 2 and 3.
    for (const cv::Point2f& p : {cv::Point2f(0, 0), cv::Point2f(4.5f * s, 0), cv::Point2f(4.5f * s, 1.5f * s),
                                 cv::Point2f(3.5f * s, 1.5f * s), cv::Point2f(3.5f * s, 2.5f * s),
                                 cv::Point2f(0, 2.5f * s)}) {
        const cv::Point2d pixel = rendered.Truth({p.x, p.y, 0});
        keep.emplace_back(cvRound(pixel.x), cvRound(pixel.y));
    }
    cv::Mat mask(image.size(), CV_8UC1, cv::Scalar(0));
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{keep}, cv::Scalar(255));
    partial.setTo(cv::Scalar(128), mask == 0);
    // Counted without the limit on corners, so the checks at the end can prove that the case had
    // some corners but too few.
    const std::size_t left = rendered.card.DetectCorners(partial, nullptr).size();

    struct Case {
        const char* name;
        cv::Mat image;
        Card card;
    };
    const std::vector<Case> cases = {
        {"card without a board", image, Card()},
        {"empty image", cv::Mat(), rendered.card},
        {"grey image", cv::Mat(480, 640, CV_8UC1, cv::Scalar(128)), rendered.card},
        {"other card", image, Kor::Sorn::Calibration::DefaultCards()[1]},
        {"too few corners", partial, rendered.card},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DetectedCard result;
        // Old values are planted in size, quad and target, so a call that returns early without
        // clearing them fails the check.
        result.size = {3, 3};
        result.quad = {{1, 1}};
        result.target = DetectedCard::Target{1, 2};
        EXPECT_FALSE(DetectCard(result, c.image, c.card, {}, {1, 1}));
        ExpectEmpty(result);
    }
    EXPECT_LE(left, 7u) << "the fixture must leave at most 7 corners";
    EXPECT_GT(left, 0u);
}

} // namespace
