#include <array>
#include <string>
#include <utility>

#include <ceres/autodiff_cost_function.h>
#include <gtest/gtest.h>

#include "Kor/Calibration/Internal/Refinement.h"

namespace {

// The residual of a line through one sample: y - (slope x + offset).
struct LineResidual {
    double x, y;
    template <typename T>
    bool operator()(const T* line, T* residual) const {
        residual[0] = T(y) - (line[0] * x + line[1]);
        return true;
    }
};

// The solver takes both refinements' settings as they are meant: the sparse normal Cholesky
// solver whatever the ceres build would pick by itself, one thread, no inner iterations.
TEST(RefinementSettings, TheSolveRunsTheNamedLinearSolverOnOneThread) {
    std::array<double, 2> line{0, 0};
    ceres::Problem problem;
    const std::pair<double, double> samples[] = {{0, 1}, {1, 3}, {2, 5}, {3, 7}};
    for (const auto& [x, y] : samples) {
        problem.AddResidualBlock(new ceres::AutoDiffCostFunction<LineResidual, 1, 2>(new LineResidual{x, y}), nullptr,
                                 line.data());
    }
    const ceres::Solver::Options options = Kor::Calibration::Internal::SolverOptions();
    std::string invalid;
    ASSERT_TRUE(options.IsValid(&invalid)) << invalid;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    EXPECT_EQ(summary.linear_solver_type_used, ceres::SPARSE_NORMAL_CHOLESKY) << summary.FullReport();
    EXPECT_EQ(summary.num_threads_used, 1);
    EXPECT_FALSE(summary.inner_iterations_used);
    EXPECT_TRUE(Kor::Calibration::Internal::Converged(summary)) << summary.FullReport();
    EXPECT_NEAR(line[0], 2, 1e-9);
    EXPECT_NEAR(line[1], 1, 1e-9);
}

} // namespace
