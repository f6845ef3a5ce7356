#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "HomogeneousPoints.h"
#include "Kor/Core/Rotation.h"
#include "Kor/StructuredLight/Triangulate.h"
#include "Support/ExampleData.h"

namespace {

using Kor::StructuredLight::Triangulate;

const cv::Size board(9, 6);  // inner corners of the chessboard in the example pairs

struct View {
    std::vector<cv::Point2f> left;
    std::vector<cv::Point2f> right;
};

std::vector<cv::Point2f> Corners(const std::string& name) {
    const cv::Mat image = cv::imread(Kor::Testing::ExampleScanPath("data/" + name), cv::IMREAD_GRAYSCALE);
    std::vector<cv::Point2f> corners;
    if (image.empty() || !cv::findChessboardCorners(image, board, corners)) {
        return {};
    }
    cv::cornerSubPix(image, corners, {11, 11}, {-1, -1},
                     cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01));
    return corners;
}

// The example stereo pairs 1 to 14 (there is no pair 10) in which both views show the board.
std::vector<View> Views() {
    std::vector<View> views;
    for (int index = 1; index <= 14; ++index) {
        if (index == 10) {
            continue;
        }
        const std::string number = (index < 10 ? "0" : "") + std::to_string(index);
        View view{Corners("left" + number + ".jpg"), Corners("right" + number + ".jpg")};
        if (!view.left.empty() && !view.right.empty()) {
            views.push_back(view);
        }
    }
    return views;
}

// The left camera is the world; the right camera's pose comes from the stereo calibration,
// which maps left camera coordinates into right ones (x_r = R x_l + T).
std::array<Kor::Camera, 2> CalibratedRig(const std::vector<View>& views, cv::Size size) {
    std::vector<cv::Point3f> squares;
    for (int y = 0; y < board.height; ++y) {
        for (int x = 0; x < board.width; ++x) {
            squares.emplace_back(static_cast<float>(x), static_cast<float>(y), 0.0f);
        }
    }
    const std::vector<std::vector<cv::Point3f>> objects(views.size(), squares);
    std::vector<std::vector<cv::Point2f>> left, right;
    for (const View& view : views) {
        left.push_back(view.left);
        right.push_back(view.right);
    }
    cv::Mat k1, d1, k2, d2, rotation, translation, essential, fundamental;
    std::vector<cv::Mat> unused1, unused2;
    cv::calibrateCamera(objects, left, size, k1, d1, unused1, unused2);
    cv::calibrateCamera(objects, right, size, k2, d2, unused1, unused2);
    cv::stereoCalibrate(objects, left, right, k1, d1, k2, d2, size, rotation, translation, essential, fundamental,
                        cv::CALIB_FIX_INTRINSIC);
    const auto camera = [&](const cv::Mat& k, const cv::Mat& d) {
        Kor::Camera c;
        c.resolution = size;
        c.focalLength = {k.at<double>(0, 0), k.at<double>(1, 1)};
        c.principalPoint = {k.at<double>(0, 2), k.at<double>(1, 2)};
        c.distortion.assign(d.begin<double>(), d.end<double>());
        return c;
    };
    std::array<Kor::Camera, 2> cameras = {camera(k1, d1), camera(k2, d2)};
    const Kor::RigidTransform leftToRight{cv::Matx33d(rotation), cv::Vec3d(translation)};
    const Kor::RigidTransform rightToWorld = leftToRight.Invert();
    cameras[1].rotation = Kor::RotationVector(rightToWorld.rotation);
    cameras[1].translation = rightToWorld.translation;
    return cameras;
}

// Real images from a real stereo rig: the board's corners come back on a plane with neighbours
// one square apart, which fails if the pose or the lens convention of a camera is read wrongly
// (scenes rendered with the system's own conventions cannot show that).
TEST(TriangulateStereoPhotos, PutsChessboardCornersOnASquareGrid) {
    const std::vector<View> views = Views();
    ASSERT_GE(views.size(), 10u);
    const cv::Size size = cv::imread(Kor::Testing::ExampleScanPath("data/left01.jpg")).size();
    const std::array<Kor::Camera, 2> cameras = CalibratedRig(views, size);
    for (std::size_t v = 0; v < views.size(); ++v) {
        const cv::Mat homogeneous = Triangulate(views[v].left, views[v].right, cameras[0], cameras[1], {});
        const std::vector<cv::Vec3f> divided = Kor::Testing::DividedByW(homogeneous);
        const std::vector<cv::Vec3d> points(divided.begin(), divided.end());
        // In front of both cameras.
        for (const cv::Vec3d& p : points) {
            EXPECT_GT(p[2], 0) << "view " << v;
        }
        // Plane fit: the smallest principal axis of the corners.
        cv::Mat data(static_cast<int>(points.size()), 3, CV_64F);
        for (int i = 0; i < data.rows; ++i) {
            for (int j = 0; j < 3; ++j) {
                data.at<double>(i, j) = points[i][j];
            }
        }
        const cv::PCA pca(data, cv::noArray(), cv::PCA::DATA_AS_ROW);
        const double planeRMS = std::sqrt(pca.eigenvalues.at<double>(2));
        EXPECT_LT(planeRMS, 0.1) << "view " << v;
        // Neighbours along rows and columns are one square apart: on average within 2%, and each
        // within what the corner noise of these photos allows (the rig's baseline is only about
        // a quarter of the board's distance, so depth noise is 4 times the lateral one).
        double sum = 0;
        int count = 0;
        const auto neighbours = [&](const cv::Vec3d& a, const cv::Vec3d& b) {
            const double distance = cv::norm(a - b);
            EXPECT_NEAR(distance, 1.0, 0.3) << "view " << v;
            sum += distance;
            ++count;
        };
        for (int y = 0; y < board.height; ++y) {
            for (int x = 0; x < board.width; ++x) {
                const cv::Vec3d& p = points[y * board.width + x];
                if (x + 1 < board.width) {
                    neighbours(p, points[y * board.width + x + 1]);
                }
                if (y + 1 < board.height) {
                    neighbours(p, points[(y + 1) * board.width + x]);
                }
            }
        }
        EXPECT_NEAR(sum / count, 1.0, 0.02) << "view " << v;
    }
}

} // namespace
