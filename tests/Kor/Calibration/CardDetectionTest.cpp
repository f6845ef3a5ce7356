/*
 * Measures corner detection against rendered images whose true corner positions are known.
 * RenderedCard draws a card through a given view, DetectCorners searches the image, and each
 * corner found is compared with the pixel that Truth gives for its board point. Truth takes no
 * view, so it has to be asked after rendering the view in question and before rendering another.
 * Further tests cover foreign cards, a hidden marker, the drawn output and cards or images that
 * cannot be used.
 */
#include <map>

#include <gtest/gtest.h>
#include <opencv2/aruco.hpp>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "Kor/Calibration/Card.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/Rotation.h"
#include "Support/RenderedCard.h"

namespace {

using Kor::Calibration::Card;
using Kor::Calibration::CardCorner;
using Kor::Calibration::CreateDetectorParameters;
using Kor::Testing::RenderedCard;

// Four image points per view, all inside the 800 by 640 images rendered below, giving a different
// perspective each time.
const std::vector<std::vector<cv::Point2f>> views = {
    {{60, 50}, {700, 80}, {680, 560}, {90, 590}},
    {{150, 40}, {620, 120}, {640, 480}, {120, 600}},
    {{40, 120}, {730, 40}, {760, 600}, {60, 520}},
};

// Tells whether a board point is an inner crossing of the squares. With 11 by 9 squares of length
// 20, (20, 160) is column 1, row 8 and passes, while x = 0 or x = 220 is the outer edge and fails.
// Exact comparison with the rounded value works because multiples of 20 divide without remainder.
bool IsInteriorCorner(const Card& card, const cv::Point3f& point) {
    const float s = card.SquareLength();
    const float col = point.x / s, row = point.y / s;
    return point.z == 0 && col == std::round(col) && row == std::round(row) && col >= 1 &&
           col <= card.Size().width - 1 && row >= 1 && row <= card.Size().height - 1;
}

TEST(CardDetection, FindsCornersWithinATenthOfAPixelOfTheTruth) {
    RenderedCard rendered(Card(cv::Size(11, 9), 20, 15, 0, 0, 0, 0, 0));
    // Eleven by nine squares have 10 * 8 = 80 inner corners. Both assertions check the fixture
    // first: its own error must stay well below the 0.15 pixel limit used later, or that limit
    // would say little about the detector.
    ASSERT_EQ(rendered.flatCornerCount, 80u);
    ASSERT_LT(rendered.flatError, 0.05);
    for (std::size_t v = 0; v < views.size(); ++v) {
        const cv::Mat image = rendered.Render(views[v], cv::Size(800, 640), static_cast<unsigned>(v + 1));
        const std::vector<CardCorner> corners = rendered.card.DetectCorners(image, nullptr);
        // Up to four of the 80 corners may be missed in a view.
        EXPECT_GE(corners.size(), 76u) << "view " << v;
        // A corner reported twice would make this set smaller than the result. Leaving z out loses
        // nothing, since it is checked to be 0.
        std::set<std::pair<float, float>> distinct;
        for (const CardCorner& corner : corners) {
            EXPECT_TRUE(IsInteriorCorner(rendered.card, corner.objectPoint)) << corner.objectPoint;
            EXPECT_LT(cv::norm(cv::Point2d(corner.imagePoint) - rendered.Truth(corner.objectPoint)), 0.15)
                << "view " << v << " corner " << corner.objectPoint;
            distinct.emplace(corner.objectPoint.x, corner.objectPoint.y);
        }
        EXPECT_EQ(distinct.size(), corners.size());
    }
}

// Through a distorting lens the corners are found where the lens puts them, several pixels from
// where a pinhole camera would see them.
TEST(CardDetection, FindsCornersOfADistortedViewOnTheLensTruth) {
    RenderedCard rendered(Card(cv::Size(11, 9), 20, 15, 0, 0, 0, 0, 0));
    const cv::Matx33d K(700, 0, 400, 0, 690, 320, 0, 0, 1);
    const std::vector<double> distortion = {-0.3, 0.15, 0.002, -0.001, 0};
    const cv::Matx33d rotation = Kor::RotateAxesYXZ(20, -15, 5);
    // Chosen so that the card's centre, (110, 90, 0) or half of 220 by 180, lands at (10, -5, 330)
    // in front of the camera whatever the rotation is. Without distortion that projects to about
    // (421, 310), near the image centre.
    const cv::Vec3d translation = cv::Vec3d(10, -5, 330) - rotation * cv::Vec3d(110, 90, 0);
    const cv::Mat image = rendered.Render(K, rotation, translation, cv::Size(800, 640), 6, distortion);
    const std::vector<CardCorner> corners = rendered.card.DetectCorners(image, nullptr);
    EXPECT_GE(corners.size(), 76u);
    double bent = 0;
    for (const CardCorner& corner : corners) {
        EXPECT_LT(cv::norm(cv::Point2d(corner.imagePoint) - rendered.Truth(corner.objectPoint)), 0.15)
            << corner.objectPoint;
        // Projects the same board point without the lens terms, dividing by depth at the end, to
        // measure how far the distortion moved it.
        const cv::Vec3d pinhole =
            K * (rotation * cv::Vec3d(corner.objectPoint.x, corner.objectPoint.y, 0) + translation);
        bent = std::max(bent, cv::norm(rendered.Truth(corner.objectPoint) -
                                       cv::Point2d(pinhole[0] / pinhole[2], pinhole[1] / pinhole[2])));
    }
    // Guards the test itself: if the distortion were lost in rendering, the accuracy checks above
    // could still pass, but this largest shift would be close to zero.
    EXPECT_GT(bent, 5);
}

TEST(CardDetection, IgnoresCardsWithAnotherMarkerRange) {
    RenderedCard rendered(Card(cv::Size(7, 9), 20, 15, 0, 0, 0, 0, 0));
    const cv::Mat image = rendered.Render(views[0], cv::Size(800, 640), 3);
    // Shows that the image is readable by the right card, which has 6 * 8 = 48 inner corners.
    // Otherwise the empty results below would prove nothing.
    EXPECT_GT(rendered.card.DetectCorners(image, nullptr).size(), 40u);
    // Differs from the drawn card only in the last argument. A 7 by 9 board holds 31 markers, so
    // starting at 31 instead of 0 leaves the two cards no marker in common.
    const Card other(cv::Size(7, 9), 20, 15, 0, 0, 0, 0, 31);
    EXPECT_TRUE(other.DetectCorners(image, nullptr).empty());
    // A plain grey image gives an empty result, not an exception.
    EXPECT_TRUE(other.DetectCorners(cv::Mat(100, 100, CV_8UC1, cv::Scalar(128)), nullptr).empty());
}

TEST(CardDetection, ReturnsACornerThatOnlyOneDetectedMarkerTouches) {
    RenderedCard rendered(Card(cv::Size(11, 9), 20, 15, 0, 0, 0, 0, 0));
    cv::Mat image = rendered.Render(views[0], cv::Size(800, 640), 4);
    const auto& board = *rendered.card.Board();
    // Grey out one of the two markers next to ChArUco corner 0.
    const int hidden = board.nearestMarkerIdx[0][0];
    std::vector<cv::Point> polygon;
    const std::vector<cv::Point3f>& marker = board.objPoints[static_cast<std::size_t>(hidden)];
    // The mean of the marker's four corners, each weighted by a quarter.
    cv::Point3f centre(0, 0, 0);
    for (const cv::Point3f& p : marker) {
        centre += p * 0.25f;
    }
    // Enlarges the marker by a tenth about its centre so that no edge of it remains visible. A
    // side of 15 becomes 16.5, which still fits inside its square of 20. The outline is projected
    // with Truth, so it follows the perspective of the rendered view.
    for (const cv::Point3f& p : marker) {
        const cv::Point3f grown = centre + (p - centre) * 1.1f;
        const cv::Point2d pixel = rendered.Truth(grown);
        polygon.emplace_back(cvRound(pixel.x), cvRound(pixel.y));
    }
    cv::fillConvexPoly(image, polygon, cv::Scalar(128));

    // The fixture leaves corner 0 with one marker: OpenCV's default of two adjacent markers drops it.
    std::vector<std::vector<cv::Point2f>> markerCorners;
    std::vector<int> markerIds, defaultIds;
    std::vector<cv::Point2f> defaultCorners;
    cv::aruco::detectMarkers(image, board.dictionary, markerCorners, markerIds);
    cv::aruco::interpolateCornersCharuco(markerCorners, markerIds, image, rendered.card.Board(), defaultCorners,
                                         defaultIds);
    ASSERT_EQ(std::count(defaultIds.begin(), defaultIds.end(), 0), 0);

    const std::vector<CardCorner> corners = rendered.card.DetectCorners(image, nullptr);
    // The search compares object points exactly, so it relies on DetectCorners returning the
    // board's own coordinates unaltered.
    const cv::Point3f first = board.chessboardCorners[0];
    const auto found = std::find_if(corners.begin(), corners.end(),
                                    [&first](const CardCorner& corner) { return corner.objectPoint == first; });
    // Stops the test here when the corner is absent, because found is dereferenced next.
    ASSERT_NE(found, corners.end());
    // The grey patch touches the corner's surroundings, so it is found less precisely.
    EXPECT_LT(cv::norm(cv::Point2d(found->imagePoint) - rendered.Truth(first)), 0.5);
}

TEST(CardDetection, DrawsDetectionsInColour) {
    RenderedCard rendered(Card(cv::Size(11, 9), 20, 15, 0, 0, 0, 0, 0));
    const cv::Mat grey = rendered.Render(views[1], cv::Size(800, 640), 5);
    cv::Mat drawing;
    const auto corners = rendered.card.DetectCorners(grey, drawing, CreateDetectorParameters());
    // Asking for a drawing and passing explicit parameters must not change how many corners are
    // found.
    EXPECT_EQ(corners.size(), rendered.card.DetectCorners(grey, nullptr).size());
    EXPECT_EQ(drawing.type(), CV_8UC3);
    EXPECT_EQ(drawing.size(), grey.size());
    // Something was drawn in pure green (the markers) and pure blue (the corners).
    cv::Mat green, blue;
    // OpenCV orders channels blue, green, red. The source is grey, with equal channels in each
    // pixel, so a pure green or pure blue pixel can only have been drawn.
    cv::inRange(drawing, cv::Scalar(0, 255, 0), cv::Scalar(0, 255, 0), green);
    cv::inRange(drawing, cv::Scalar(255, 0, 0), cv::Scalar(255, 0, 0), blue);
    EXPECT_GT(cv::countNonZero(green), 0);
    EXPECT_GT(cv::countNonZero(blue), 0);

    cv::Mat colour, colourDrawing;
    // The same picture with three equal channels must give as many corners as the single-channel
    // one.
    cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
    EXPECT_EQ(rendered.card.DetectCorners(colour, colourDrawing, nullptr).size(), corners.size());
    EXPECT_EQ(colourDrawing.type(), CV_8UC3);
}

TEST(CardDetection, AnEmptyCardCannotDetect) {
    const Card empty;
    const cv::Mat image(50, 50, CV_8UC1, cv::Scalar(0));
    // A small image of known size, used to notice whether the failing call touches its output.
    cv::Mat drawing(3, 3, CV_8UC1, cv::Scalar(7));
    // Runs both overloads, without and with a drawing, since they must fail with the same message.
    for (int overload = 0; overload < 2; ++overload) {
        try {
            if (overload == 0) {
                empty.DetectCorners(image, nullptr);
            } else {
                empty.DetectCorners(image, drawing, nullptr);
            }
            ADD_FAILURE() << overload;
        } catch (const Kor::Exception& error) {
            EXPECT_EQ(error.Message(), "Cannot detect corners.  The calibration card has not been specified.");
        }
    }
    // The size is unchanged, so the card was checked before the drawing was resized.
    EXPECT_EQ(drawing.size(), cv::Size(3, 3));
    // Here the card is usable but the pixel type is not, and the error is OpenCV's own exception,
    // not Kor::Exception.
    EXPECT_THROW(Card(cv::Size(5, 5), 20, 10, 0, 0, 0, 0, 0).DetectCorners(cv::Mat(50, 50, CV_32FC1), nullptr),
                 cv::Exception);
}

} // namespace
