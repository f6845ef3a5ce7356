/*
 * Renders test photos of a card and tells where its points lie in them. The constructor fits the
 * map from card units to drawing pixels; each Render then sets the map from the drawing to the
 * image, together with the lens, and fills the supersampled view that Finish turns into the photo.
 * Truth chains the same maps for a single point, so it speaks of the latest Render and needs one
 * before it. The members that hold the view are overwritten each time, so one object cannot render
 * on several threads at once.
 */
#include "Support/RenderedCard.h"

#include <algorithm>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace Kor::Testing {
namespace {

constexpr int supersampling = 4;

// Image pixel 0 covers the supersampled pixels 0 to 3, and its centre goes to 0.5 · 4 − 0.5 = 1.5,
// the middle of them.
cv::Point2f ToSupersampled(const cv::Point2f& p) {
    // Pixel centres: x in the reduced image is (x_high + 0.5) / s − 0.5.
    return {(p.x + 0.5f) * supersampling - 0.5f, (p.y + 0.5f) * supersampling - 0.5f};
}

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
    // Least median of squares keeps a minority of misplaced corners from pulling the fit. The
    // result is the upper two rows of the matrix; the third stays that of the identity.
    const cv::Mat affine = cv::estimateAffine2D(cardPoints, pixels, cv::noArray(), cv::LMEDS);
    cardToDrawing = cv::Matx33d::eye();
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 3; ++c) {
            cardToDrawing(r, c) = affine.at<double>(r, c);
        }
    }
    flatCornerCount = flat.size();
    for (std::size_t i = 0; i < flat.size(); ++i) {
        // The largest distance, in drawing pixels, between a refined corner and the place the
        // fitted map gives it.
        flatError = std::max(flatError, cv::norm(Apply(cardToDrawing, cardPoints[i]) - cv::Point2d(pixels[i])));
    }
}

// The quad's points go in the order of drawingCorners: top left, top right, bottom right, bottom
// left of the drawing.
cv::Mat RenderedCard::Render(const std::vector<cv::Point2f>& quad, const cv::Size& size, unsigned seed) {
    const float w = static_cast<float>(drawing.cols), h = static_cast<float>(drawing.rows);
    std::vector<cv::Point2f> high;
    for (const cv::Point2f& p : quad) {
        high.push_back(ToSupersampled(p));
    }
    // The outer edges of the border pixels, not their centres: a drawing 100 pixels wide reaches
    // from −0.5 to 99.5.
    const std::vector<cv::Point2f> drawingCorners = {
        {-0.5f, -0.5f}, {w - 0.5f, -0.5f}, {w - 0.5f, h - 0.5f}, {-0.5f, h - 0.5f}};
    const cv::Matx33d highHomography(cv::getPerspectiveTransform(drawingCorners, high));
    cv::warpPerspective(drawing, supersampled, highHomography, size * supersampling, cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar(128));
    // Kept at the scale of the reduced image, unlike highHomography, because Truth answers in that
    // image's pixels. The empty distortion makes Truth stop at this map.
    homography = cv::Matx33d(cv::getPerspectiveTransform(drawingCorners, quad));
    viewK = cv::Matx33d::eye();
    viewDistortion.clear();
    return Finish(size, seed);
}

// The drawing's corners must lie in front of the camera, since their pixels come from a division
// by depth. Without distortion the four projected corners describe the view completely, and the
// other overload renders it.
cv::Mat RenderedCard::Render(const cv::Matx33d& K, const cv::Matx33d& rotation, const cv::Vec3d& translation,
                             const cv::Size& size, unsigned seed, const std::vector<double>& distortion) {
    // The drawing's corners through the card plane into the pinhole camera.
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
    if (distortion.empty()) {
        return Render(quad, size, seed);
    }

    const std::vector<cv::Point2f> drawingCorners = {
        {-0.5f, -0.5f}, {w - 0.5f, -0.5f}, {w - 0.5f, h - 0.5f}, {-0.5f, h - 0.5f}};
    // This map leads to the pinhole image, without the lens; Truth applies the distortion after
    // it.
    homography = cv::Matx33d(cv::getPerspectiveTransform(drawingCorners, quad));
    viewK = K;
    viewDistortion = distortion;

    // Where the pixel centres of the image, and one pixel beyond each edge, see the drawing. The
    // lens and the card plane bend smoothly, so the supersampled pixels between them are
    // interpolated: tracing each of them through the iterative undistortion would take seconds.
    const cv::Matx33d toDrawing = homography.inv();
    // Refers to the member kept for the lens, which the next call with another lens replaces.
    const cv::Mat& undistorted = UndistortedPixels(K, distortion, size);
    cv::Mat coarse(undistorted.size(), CV_32FC2);
    for (int y = 0; y < coarse.rows; ++y) {
        for (int x = 0; x < coarse.cols; ++x) {
            const cv::Vec2f& p = undistorted.at<cv::Vec2f>(y, x);
            const cv::Vec3d q = toDrawing * cv::Vec3d(p[0], p[1], 1);
            // A ray that meets the card's plane behind the camera sees the background.
            coarse.at<cv::Vec2f>(y, x) =
                q[2] > 0 ? cv::Vec2f(static_cast<float>(q[0] / q[2]), static_cast<float>(q[1] / q[2]))
                         : cv::Vec2f(-1e6f, -1e6f);
        }
    }
    // Resizing keeps the pixel-centre convention of the supersampled image, so once the extra
    // pixel is cut off each side, every value belongs to its own supersampled pixel.
    cv::resize(coarse, drawingPixels, coarse.size() * supersampling, 0, 0, cv::INTER_LINEAR);
    // For an image of 32 by 24 pixels, coarse has 34 by 26 and drawingPixels 136 by 104; the cut
    // starts at (4, 4) and leaves 128 by 96.
    const cv::Rect inside(supersampling, supersampling, size.width * supersampling, size.height * supersampling);
    cv::remap(drawing, supersampled, drawingPixels(inside), cv::noArray(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
              cv::Scalar(128));
    return Finish(size, seed);
}

const cv::Mat& RenderedCard::UndistortedPixels(const cv::Matx33d& K, const std::vector<double>& distortion,
                                               const cv::Size& size) {
    // The kept table holds for exactly one K, distortion and size, so a change in one of them
    // computes it anew.
    if (!undistortedPixels.empty() && lensK == K && lensDistortion == distortion && lensSize == size) {
        return undistortedPixels;
    }
    std::vector<cv::Point2f> pixels;
    pixels.reserve(static_cast<std::size_t>(size.width + 2) * static_cast<std::size_t>(size.height + 2));
    // Row by row, in the order that the reshape below expects: the entry at row y + 1, column x +
    // 1 belongs to pixel (x, y).
    for (int y = -1; y <= size.height; ++y) {
        for (int x = -1; x <= size.width; ++x) {
            pixels.emplace_back(static_cast<float>(x), static_cast<float>(y));
        }
    }
    std::vector<cv::Point2f> undistorted;
    // K given again as the new camera matrix brings the results back to pixels; without it they
    // would be normalized coordinates.
    cv::undistortPoints(pixels, undistorted, K, distortion, cv::noArray(), K,
                        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-6));
    // Copied, because the vector that holds the points ends with this function.
    undistortedPixels = cv::Mat(undistorted, true).reshape(2, size.height + 2);
    lensK = K;
    lensDistortion = distortion;
    lensSize = size;
    return undistortedPixels;
}

cv::Mat RenderedCard::Finish(const cv::Size& size, unsigned seed) const {
    cv::Mat image;
    cv::resize(supersampled, image, size, 0, 0, cv::INTER_AREA);
    // The blur comes before the noise, so that the noise stays independent from pixel to pixel.
    cv::GaussianBlur(image, image, cv::Size(0, 0), 0.7);
    cv::Mat noise(size, CV_16SC1);
    cv::RNG random(seed);
    random.fill(noise, cv::RNG::NORMAL, 0, 2);
    // Signed 16 bits hold the sums below 0 and above 255; the conversion back clamps them to the
    // range of a byte.
    image.convertTo(image, CV_16SC1);
    image += noise;
    image.convertTo(image, CV_8UC1);
    return image;
}

// The point is taken to lie in the card's plane: its z is ignored. With a lens, the pinhole pixel
// is turned back into a ray at depth 1, which projectPoints then sends through the distortion.
cv::Point2d RenderedCard::Truth(const cv::Point3f& cardPoint) const {
    const cv::Point2d pinhole = Apply(homography * cardToDrawing, cv::Point2f(cardPoint.x, cardPoint.y));
    if (viewDistortion.empty()) {
        return pinhole;
    }
    const cv::Vec3d ray = viewK.inv() * cv::Vec3d(pinhole.x, pinhole.y, 1);
    std::vector<cv::Point2d> image;
    cv::projectPoints(std::vector<cv::Point3d>{{ray[0] / ray[2], ray[1] / ray[2], 1}}, cv::Vec3d(0, 0, 0),
                      cv::Vec3d(0, 0, 0), viewK, viewDistortion, image);
    return image[0];
}

// The division by the third coordinate is what a homography needs; for an affine map such as
// cardToDrawing it divides by 1.
cv::Point2d RenderedCard::Apply(const cv::Matx33d& H, const cv::Point2f& p) {
    const cv::Vec3d q = H * cv::Vec3d(p.x, p.y, 1);
    return {q[0] / q[2], q[1] / q[2]};
}

} // namespace Kor::Testing
