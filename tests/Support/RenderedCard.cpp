#include "Support/RenderedCard.h"

#include <algorithm>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace Kor::Testing {
namespace {

constexpr int supersampling = 4;

} // namespace

RenderedCard::RenderedCard(const Calibration::Card& card) : card(card), drawing(card.Draw(40, 8, 1)) {
    const std::vector<Calibration::CardCorner> flat = card.DetectCorners(drawing, Calibration::CreateDetectorParameters());
    std::vector<cv::Point2f> cardPoints, pixels;
    for (const Calibration::CardCorner& corner : flat) {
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

cv::Mat RenderedCard::Render(const std::vector<cv::Point2f>& quad, const cv::Size& size, unsigned seed) {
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

cv::Mat RenderedCard::Render(const cv::Matx33d& K, const cv::Matx33d& rotation, const cv::Vec3d& translation,
                             const cv::Size& size, unsigned seed) {
    // The drawing's corners through the card plane into the camera.
    const cv::Matx33d drawingToCard = cardToDrawing.inv();
    const float w = static_cast<float>(drawing.cols), h = static_cast<float>(drawing.rows);
    std::vector<cv::Point2f> quad;
    for (const cv::Point2f& corner : {cv::Point2f(-0.5f, -0.5f), cv::Point2f(w - 0.5f, -0.5f),
                                      cv::Point2f(w - 0.5f, h - 0.5f), cv::Point2f(-0.5f, h - 0.5f)}) {
        const cv::Point2d onCard = Apply(drawingToCard, corner);
        const cv::Vec3d inCamera = rotation * cv::Vec3d(onCard.x, onCard.y, 0) + translation;
        const cv::Vec3d pixel = K * inCamera;
        quad.emplace_back(static_cast<float>(pixel[0] / pixel[2]), static_cast<float>(pixel[1] / pixel[2]));
    }
    return Render(quad, size, seed);
}

cv::Point2d RenderedCard::Truth(const cv::Point3f& cardPoint) const {
        return Apply(homography * cardToDrawing, cv::Point2f(cardPoint.x, cardPoint.y));
    }

cv::Point2d RenderedCard::Apply(const cv::Matx33d& H, const cv::Point2f& p) {
        const cv::Vec3d q = H * cv::Vec3d(p.x, p.y, 1);
        return {q[0] / q[2], q[1] / q[2]};
    }

} // namespace Kor::Testing
