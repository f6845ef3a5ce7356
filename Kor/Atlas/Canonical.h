#pragma once

#include <array>
#include <utility>
#include <vector>

#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

#include "Kor/Core/RigidTransform.h"

namespace Kor::Atlas {

// Turns the view frame (x right, y down, z into the scene) into GL's eye frame.
extern const RigidTransform viewTransform;

// Where a mesh's surface goes in the texture atlas: six orthographic views of its bounding box,
// packed in three rows from the top of one square power-of-two atlas.
struct Canonical {
    struct View {
        View() = default;
        View(const cv::Rect& port, const cv::Matx33d& rotation, const cv::Vec3d& centre,
             const cv::Vec3d& scale);

        // viewTransform as a 4x4 matrix.
        static const cv::Matx44d view;

        cv::Rect port;            // atlas texels, origin lower left, rows counted upward
        cv::Matx44d modelView;    // world to view frame
        cv::Matx44d projection;   // orthographic scaling onto [-1, 1]
    };

    Canonical() = default;
    // scale: wanted texels per world unit, lowered when the layout does not fit maximumSize.
    Canonical(const std::pair<std::array<float, 3>, std::array<float, 3>>& bounds, double scale,
              int maximumSize, int margin);

    cv::Size size{0, 0};
    double scale = 0.0;
    int margin = 0;
    std::vector<View> views;
};

} // namespace Kor::Atlas
