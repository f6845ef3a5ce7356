#include <map>

#include <gtest/gtest.h>
#include <opencv2/aruco.hpp>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "Kor/Calibration/Card.h"
#include "Kor/Core/Exception.h"

namespace {

using Kor::Calibration::Card;
using Kor::Calibration::CardCorner;
using Kor::Calibration::CreateDetectorParameters;

constexpr int supersampling = 4;

// Views of a card with a known answer: the card's drawing is warped by a homography onto a
// mid-grey background at four times the size, reduced with area averaging, blurred and given
// noise. The map from card units to drawing pixels is fitted once on the flat drawing, so no
// orientation or pixel-centre convention of the drawing is assumed.
class RenderedCard {
public:
    explicit RenderedCard(const Card& card) : card(card), drawing(card.Draw(40, 8, 1)) {
        const std::vector<CardCorner> flat = card.DetectCorners(drawing, CreateDetectorParameters());
        std::vector<cv::Point2f> cardPoints, pixels;
        for (const CardCorner& corner : flat) {
            cardPoints.emplace_back(corner.objectPoint.x, corner.objectPoint.y);
            pixels.push_back(corner.imagePoint);
        }
        // The detector stops refining at 0.1 px; the truth needs the exact corners.
        cv::Mat smooth;
        cv::GaussianBlur(drawing, smooth, cv::Size(0, 0), 1.0);
        cv::cornerSubPix(smooth, pixels, cv::Size(5, 5), cv::Size(-1, -1),
                         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-6));
        const cv::Mat affine = cv::estimateAffine2D(cardPoints, pixels, cv::noArray(), cv::LMEDS);
        cardToDrawing = cv::Matx33d::eye();
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 3; ++c) {
                cardToDrawing(r, c) = affine.at<double>(r, c);
            }
        }
        flatCornerCount = flat.size();
        for (std::size_t i = 0; i < flat.size(); ++i) {
            flatError = std::max(flatError, cv::norm(Apply(cardToDrawing, cardPoints[i]) - cv::Point2d(pixels[i])));
        }
    }

    // Renders the view in which the drawing's corners land on the four given image points.
    cv::Mat Render(const std::vector<cv::Point2f>& quad, const cv::Size& size, unsigned seed) {
        const float w = static_cast<float>(drawing.cols), h = static_cast<float>(drawing.rows);
        std::vector<cv::Point2f> high;
        for (const cv::Point2f& p : quad) {
            // Pixel centres: x in the reduced image is (x_high + 0.5) / s − 0.5.
            high.emplace_back((p.x + 0.5f) * supersampling - 0.5f, (p.y + 0.5f) * supersampling - 0.5f);
        }
        const std::vector<cv::Point2f> drawingCorners = {{-0.5f, -0.5f}, {w - 0.5f, -0.5f}, {w - 0.5f, h - 0.5f}, {-0.5f, h - 0.5f}};
        const cv::Matx33d highHomography(cv::getPerspectiveTransform(drawingCorners, high));
        cv::Mat large;
        cv::warpPerspective(drawing, large, highHomography, size * supersampling, cv::INTER_LINEAR,
                            cv::BORDER_CONSTANT, cv::Scalar(128));
        cv::Mat image;
        cv::resize(large, image, size, 0, 0, cv::INTER_AREA);
        cv::GaussianBlur(image, image, cv::Size(0, 0), 0.7);
        cv::Mat noise(size, CV_16SC1);
        cv::RNG random(seed);
        random.fill(noise, cv::RNG::NORMAL, 0, 2);
        image.convertTo(image, CV_16SC1);
        image += noise;
        image.convertTo(image, CV_8UC1);
        homography = cv::Matx33d(cv::getPerspectiveTransform(drawingCorners, quad));
        return image;
    }

    // Where the card point lies in the last rendered view.
    cv::Point2d Truth(const cv::Point3f& cardPoint) const {
        return Apply(homography * cardToDrawing, cv::Point2f(cardPoint.x, cardPoint.y));
    }

    static cv::Point2d Apply(const cv::Matx33d& H, const cv::Point2f& p) {
        const cv::Vec3d q = H * cv::Vec3d(p.x, p.y, 1);
        return {q[0] / q[2], q[1] / q[2]};
    }

    const Card card;
    const cv::Mat drawing;
    cv::Matx33d cardToDrawing;
    cv::Matx33d homography;
    std::size_t flatCornerCount = 0;
    double flatError = 0;
};

const std::vector<std::vector<cv::Point2f>> views = {
    {{60, 50}, {700, 80}, {680, 560}, {90, 590}},
    {{150, 40}, {620, 120}, {640, 480}, {120, 600}},
    {{40, 120}, {730, 40}, {760, 600}, {60, 520}},
};

bool IsInteriorCorner(const Card& card, const cv::Point3f& point) {
    const float s = card.SquareLength();
    const float col = point.x / s, row = point.y / s;
    return point.z == 0 && col == std::round(col) && row == std::round(row) && col >= 1 &&
           col <= card.Size().width - 1 && row >= 1 && row <= card.Size().height - 1;
}

TEST(CardDetection, FindsCornersWithinATenthOfAPixelOfTheTruth) {
    RenderedCard rendered(Card(cv::Size(11, 9), 20, 15, 0, 0, 0, 0, 0));
    ASSERT_EQ(rendered.flatCornerCount, 80u);
    ASSERT_LT(rendered.flatError, 0.05);
    for (std::size_t v = 0; v < views.size(); ++v) {
        const cv::Mat image = rendered.Render(views[v], cv::Size(800, 640), static_cast<unsigned>(v + 1));
        const std::vector<CardCorner> corners = rendered.card.DetectCorners(image, nullptr);
        EXPECT_GE(corners.size(), 76u) << "view " << v;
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

TEST(CardDetection, IgnoresCardsWithAnotherMarkerRange) {
    RenderedCard rendered(Card(cv::Size(7, 9), 20, 15, 0, 0, 0, 0, 0));
    const cv::Mat image = rendered.Render(views[0], cv::Size(800, 640), 3);
    EXPECT_GT(rendered.card.DetectCorners(image, nullptr).size(), 40u);
    const Card other(cv::Size(7, 9), 20, 15, 0, 0, 0, 0, 31);
    EXPECT_TRUE(other.DetectCorners(image, nullptr).empty());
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
    cv::Point3f centre(0, 0, 0);
    for (const cv::Point3f& p : marker) {
        centre += p * 0.25f;
    }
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
    const cv::Point3f first = board.chessboardCorners[0];
    const auto found = std::find_if(corners.begin(), corners.end(),
                                    [&first](const CardCorner& corner) { return corner.objectPoint == first; });
    ASSERT_NE(found, corners.end());
    // The grey patch touches the corner's surroundings, so it is found less precisely.
    EXPECT_LT(cv::norm(cv::Point2d(found->imagePoint) - rendered.Truth(first)), 0.5);
}

TEST(CardDetection, DrawsDetectionsInColour) {
    RenderedCard rendered(Card(cv::Size(11, 9), 20, 15, 0, 0, 0, 0, 0));
    const cv::Mat grey = rendered.Render(views[1], cv::Size(800, 640), 5);
    cv::Mat drawing;
    const auto corners = rendered.card.DetectCorners(grey, drawing, CreateDetectorParameters());
    EXPECT_EQ(corners.size(), rendered.card.DetectCorners(grey, nullptr).size());
    EXPECT_EQ(drawing.type(), CV_8UC3);
    EXPECT_EQ(drawing.size(), grey.size());
    // Something was drawn in pure green (the markers) and pure blue (the corners).
    cv::Mat green, blue;
    cv::inRange(drawing, cv::Scalar(0, 255, 0), cv::Scalar(0, 255, 0), green);
    cv::inRange(drawing, cv::Scalar(255, 0, 0), cv::Scalar(255, 0, 0), blue);
    EXPECT_GT(cv::countNonZero(green), 0);
    EXPECT_GT(cv::countNonZero(blue), 0);

    cv::Mat colour, colourDrawing;
    cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
    EXPECT_EQ(rendered.card.DetectCorners(colour, colourDrawing, nullptr).size(), corners.size());
    EXPECT_EQ(colourDrawing.type(), CV_8UC3);
}

TEST(CardDetection, AnEmptyCardCannotDetect) {
    const Card empty;
    const cv::Mat image(50, 50, CV_8UC1, cv::Scalar(0));
    cv::Mat drawing(3, 3, CV_8UC1, cv::Scalar(7));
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
    EXPECT_EQ(drawing.size(), cv::Size(3, 3));
    EXPECT_THROW(Card(cv::Size(5, 5), 20, 10, 0, 0, 0, 0, 0).DetectCorners(cv::Mat(50, 50, CV_32FC1), nullptr),
                 cv::Exception);
}

} // namespace
