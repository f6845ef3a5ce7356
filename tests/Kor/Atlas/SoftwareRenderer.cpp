/*
 * Draws a textured mesh on the CPU as a camera would photograph it and measures how closely two
 * such pictures agree. Photograph first has Pinhole rasterise the triangles with a depth buffer
 * and perspective-correct texture lookup, then bends the result through the camera's distortion if
 * it has any. A coverage mask travels with the colours through both steps, and PSNR uses the two
 * masks to compare just the pixels where both pictures show the mesh.
 */
#include "SoftwareRenderer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace Kor::Testing {

namespace {

// Bilinear lookup with v pointing up, so v = 1 is the top edge of the texture. Texel centres lie
// at half-integers, hence the 0.5: in a texture 4 wide, u = 0.5 gives x = 1.5, an even mix of
// columns 1 and 2.
cv::Vec3f Sample(const cv::Mat& texture, float u, float v) {
    const float x = u * texture.cols - 0.5f;
    const float y = (1.0f - v) * texture.rows - 0.5f;
    // Floor and not a plain cast, because x and y can be negative near the border and a cast would
    // round them towards zero, giving a negative fraction.
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const float ax = x - x0, ay = y - y0;
    // Repeats the border texels outside the texture. Stepping by channels() lets 8-bit textures
    // with three or four channels work; a fourth is ignored.
    const auto at = [&texture](int r, int c) {
        r = std::clamp(r, 0, texture.rows - 1);
        c = std::clamp(c, 0, texture.cols - 1);
        const uchar* p = texture.ptr<uchar>(r) + c * texture.channels();
        return cv::Vec3f(p[0], p[1], p[2]);
    };
    return at(y0, x0) * ((1 - ax) * (1 - ay)) + at(y0, x0 + 1) * (ax * (1 - ay)) + at(y0 + 1, x0) * ((1 - ax) * ay) +
           at(y0 + 1, x0 + 1) * (ax * ay);
}

// The ideal pinhole picture of the camera's intrinsics, without distortion.
Picture Pinhole(const TexturedMesh& textured, const Kor::Camera& camera, double exposure) {
    const Kor::Geometry::AnyMesh& mesh = *textured.mesh;
    const cv::Size size = camera.resolution;
    Picture picture{cv::Mat(size, CV_32FC3, cv::Scalar::all(0)), cv::Mat(size, CV_8UC1, cv::Scalar(0))};
    cv::Mat depth(size, CV_32FC1, cv::Scalar(std::numeric_limits<float>::max()));
    const Kor::RigidTransform toCamera = camera.WorldToCamera();
    const double fx = camera.focalLength[0], fy = camera.focalLength[1];
    const double cx = camera.principalPoint[0], cy = camera.principalPoint[1];
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        cv::Vec3d c[3];
        cv::Point2d p[3];
        bool inFront = true;
        for (int k = 0; k < 3; ++k) {
            const auto& position = mesh.positions[mesh.triangles[t][k]];
            c[k] = toCamera.rotation * cv::Vec3d(position[0], position[1], position[2]) + toCamera.translation;
            // A triangle with a corner at or behind the camera is dropped whole, as nothing here
            // clips triangles. The projection below may then divide by zero, but its result is not
            // used.
            inFront = inFront && c[k][2] > 1e-6;
            p[k] = cv::Point2d(fx * c[k][0] / c[k][2] + cx, fy * c[k][1] / c[k][2] + cy);
        }
        if (!inFront) {
            continue;
        }
        // Twice the signed area in pixels. Its sign follows the winding, and dividing by it below
        // cancels that sign, so triangles are drawn from both sides.
        const double area = (p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[2].x - p[0].x) * (p[1].y - p[0].y);
        if (std::abs(area) < 1e-12) {
            continue;
        }
        // The triangle's bounding box cut to the image. For a triangle wholly outside, a minimum
        // exceeds its maximum and the loops do nothing.
        const int xMin = std::max(0, static_cast<int>(std::floor(std::min({p[0].x, p[1].x, p[2].x}))));
        const int xMax = std::min(size.width - 1, static_cast<int>(std::ceil(std::max({p[0].x, p[1].x, p[2].x}))));
        const int yMin = std::max(0, static_cast<int>(std::floor(std::min({p[0].y, p[1].y, p[2].y}))));
        const int yMax = std::min(size.height - 1, static_cast<int>(std::ceil(std::max({p[0].y, p[1].y, p[2].y}))));
        for (int y = yMin; y <= yMax; ++y) {
            for (int x = xMin; x <= xMax; ++x) {
                // Pixel centres at whole numbers, as the camera model has them.
                double w[3];
                for (int k = 0; k < 3; ++k) {
                    const cv::Point2d& a = p[(k + 1) % 3];
                    const cv::Point2d& b = p[(k + 2) % 3];
                    // Weight of corner k, from the area spanned by the pixel and the opposite
                    // edge. For corners (0, 0), (4, 0), (0, 4) and pixel (1, 1) the area is 16 and
                    // the weights are 0.5, 0.25 and 0.25.
                    w[k] = ((b.x - a.x) * (y - a.y) - (x - a.x) * (b.y - a.y)) / area;
                }
                // Zero counts as inside, so a pixel on an edge shared by two triangles leaves no
                // gap; the depth test settles which one it shows.
                if (w[0] < 0 || w[1] < 0 || w[2] < 0) {
                    continue;
                }
                // Perspective-correct weights.
                double q[3], sum = 0;
                // In the image 1/z is linear, not z. Halfway between corners at depths 1 and 3,
                // the sum is 0.5 + 0.167 = 0.667, so z is 1.5 and the nearer corner weighs 0.75.
                for (int k = 0; k < 3; ++k) {
                    q[k] = w[k] / c[k][2];
                    sum += q[k];
                }
                const float z = static_cast<float>(1.0 / sum);
                if (z >= depth.at<float>(y, x)) {
                    continue;
                }
                depth.at<float>(y, x) = z;
                float u = 0, v = 0;
                for (int k = 0; k < 3; ++k) {
                    // Texture coordinates are stored per triangle corner, not per vertex, so a
                    // vertex can have different ones in neighbouring triangles.
                    u += static_cast<float>(q[k] / sum) * textured.cornerUVs[3 * t + k][0];
                    v += static_cast<float>(q[k] / sum) * textured.cornerUVs[3 * t + k][1];
                }
                // Stays in float on the 0..255 scale without clamping, so an exposure above 1 can
                // exceed 255.
                picture.colour.at<cv::Vec3f>(y, x) = Sample(textured.texture, u, v) * static_cast<float>(exposure);
                picture.covered.at<uchar>(y, x) = 255;
            }
        }
    }
    return picture;
}

} // namespace

Picture Photograph(const TexturedMesh& textured, const Kor::Camera& camera, double exposure) {
    const Picture pinhole = Pinhole(textured, camera, exposure);
    if (camera.distortion.empty()) {
        return pinhole;
    }
    // Each pixel of the distorted picture shows what the pinhole picture has at its undistorted
    // position.
    const cv::Size size = camera.resolution;
    std::vector<cv::Point2f> pixels;
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            // Row by row, which the index y * width + x below relies on.
            pixels.emplace_back(static_cast<float>(x), static_cast<float>(y));
        }
    }
    std::vector<cv::Point2f> undistorted;
    // Passing the camera matrix again as the last argument gives pixel positions; without it the
    // result would be in normalised coordinates.
    cv::undistortPoints(pixels, undistorted, camera.CameraMatrix(), camera.distortion, cv::noArray(),
                        camera.CameraMatrix());
    cv::Mat mapX(size, CV_32FC1), mapY(size, CV_32FC1);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            mapX.at<float>(y, x) = undistorted[static_cast<std::size_t>(y * size.width + x)].x;
            mapY.at<float>(y, x) = undistorted[static_cast<std::size_t>(y * size.width + x)].y;
        }
    }
    Picture picture;
    cv::remap(pinhole.colour, picture.colour, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    // Nearest neighbour keeps the mask at 0 or 255. Positions outside the pinhole picture become
    // 0, that is, not covered.
    cv::remap(pinhole.covered, picture.covered, mapX, mapY, cv::INTER_NEAREST, cv::BORDER_CONSTANT);
    return picture;
}

// Peak signal-to-noise ratio in decibels for a peak of 255; the pictures must have the same size.
// A difference of 10 in every channel gives a mean square of 100 and about 28.1 dB. Without common
// pixels the result is 0, the same as a very poor match, and identical pictures give infinity.
double PSNR(const Picture& a, const Picture& b) {
    cv::Mat both;
    cv::bitwise_and(a.covered, b.covered, both);
    // Silhouette pixels mix mesh and background differently in the two pictures.
    cv::erode(both, both, cv::Mat());
    double squares = 0;
    int count = 0;
    for (int y = 0; y < both.rows; ++y) {
        for (int x = 0; x < both.cols; ++x) {
            if (both.at<uchar>(y, x) != 0) {
                const cv::Vec3f d = a.colour.at<cv::Vec3f>(y, x) - b.colour.at<cv::Vec3f>(y, x);
                squares += d.dot(d) / 3.0;
                ++count;
            }
        }
    }
    return count == 0 ? 0.0 : 10.0 * std::log10(255.0 * 255.0 / (squares / count));
}

} // namespace Kor::Testing
