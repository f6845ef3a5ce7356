/*
 * Builds GL projection matrices and fits an image into a viewport, with plain arithmetic that
 * needs no GL context.
 */
#include "Kor/GL/Utility.h"

namespace Kor::GL {

// Pixel column u lands at x = 2u / width - 1 and row v at y = 1 - 2v / height. Depths near and far
// go to -1 and 1, so the two must differ. With width 640, fx 500 and cx 320 the first row is
// 1.5625, 0, 0, 0.
cv::Matx44d ProjectionMatrix(int width, int height, double fx, double fy, double cx, double cy,
                             double near, double far) {
    const double sx = 2.0 / static_cast<double>(width);
    const double sy = 2.0 / static_cast<double>(height);
    return cv::Matx44d(fx * sx, 0, 1 - sx * cx, 0,
                       0, fy * sy, sy * cy - 1, 0,
                       0, 0, (near + far) / (near - far), 2 * near * far / (near - far),
                       0, 0, -1, 0);
}

cv::Matx44d OrthographicProjectionMatrix(double left, double right, double bottom, double top,
                                         double near, double far) {
    return cv::Matx44d(2 / (right - left), 0, 0, -(right + left) / (right - left),
                       0, 2 / (top - bottom), 0, -(top + bottom) / (top - bottom),
                       0, 0, -2 / (far - near), -(far + near) / (far - near),
                       0, 0, 0, 1);
}

cv::Rect AdjustViewportForImageSize(const cv::Rect& viewport, const cv::Size& imageSize) {
    // An image without area has no aspect ratio to keep.
    if (imageSize.width <= 0 || imageSize.height <= 0) {
        return viewport;
    }
    const int width = viewport.width;
    const int height = viewport.height;
    // Compares the aspect ratios by cross-multiplying. A 1920x1080 image in an 800x600 viewport
    // gives 864000 < 1152000, so the width is kept, the height becomes 450 and y moves by 75.
    if (width * imageSize.height < height * imageSize.width) {
        const int fittedHeight = width * imageSize.height / imageSize.width;
        return cv::Rect(viewport.x, viewport.y + ((height - fittedHeight) >> 1), width, fittedHeight);
    }
    const int fittedWidth = height * imageSize.width / imageSize.height;
    return cv::Rect(viewport.x + ((width - fittedWidth) >> 1), viewport.y, fittedWidth, height);
}

} // namespace Kor::GL
