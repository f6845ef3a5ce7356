/*
 * Compares a camera before and after a refinement, value by value, and reports every mismatch in
 * one run because the checks are not fatal.
 */
#include "Support/HeldValues.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace Kor::Testing {

void ExpectHolds(const Calibration::Internal::Camera& before, const Calibration::Internal::Camera& after, int focus,
                 const Held& held) {
    auto isHeld = [](const std::vector<int>& list, int i) { return std::find(list.begin(), list.end(), i) != list.end(); };
    // Index i serves the pose, radial and intrinsic values alike. With held.intrinsics of 0 and 2,
    // intrinsics 1, 3, 4 and 5 must differ; a listed index above 5 is not looked at.
    for (int i = 0; i < 6; ++i) {
        if (held.pose) {
            EXPECT_EQ(after.parameters[i], before.parameters[i]) << "pose " << i;
        } else {
            // A free value that happens to stay the same fails too, so the test's data must make
            // each one move.
            EXPECT_NE(after.parameters[i], before.parameters[i]) << "pose " << i;
        }
        if (isHeld(held.radial, i)) {
            EXPECT_EQ(after.radialDistortion()[i], before.radialDistortion()[i]) << "k" << i + 1;
        } else {
            EXPECT_NE(after.radialDistortion()[i], before.radialDistortion()[i]) << "k" << i + 1;
        }
        const double was = before.focusParameters.at(focus).intrinsics[i];
        const double is = after.focusParameters.at(focus).intrinsics[i];
        if (isHeld(held.intrinsics, i)) {
            EXPECT_EQ(is, was) << "intrinsic " << i;
        } else {
            EXPECT_NE(is, was) << "intrinsic " << i;
        }
    }
}

} // namespace Kor::Testing
