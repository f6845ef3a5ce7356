// Aligning one scan group onto another (FPFH + RANSAC, then ICP in two passes) against Open3D's
// own pipeline (FPFH + RANSAC on the same features and checks, then its point-to-plane ICP), on
// the two overlapping halves of a real range scan from 50 random relative poses. Each run
// reports the share of poses found within 0.5 mm and 0.5 degrees and the time per pose.
#include <chrono>
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <open3d/pipelines/registration/CorrespondenceChecker.h>
#include <open3d/pipelines/registration/Feature.h>
#include <open3d/pipelines/registration/Registration.h>

#include "Kor/Core/Rotation.h"
#include "Kor/Geometry/Registration/RegistrationFixtures.h"
#include "Kor/Sorn/Operations/Align.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "Kor/Sorn/Workspace/Workspace.h"

namespace {

namespace fs = std::filesystem;
namespace registration = open3d::pipelines::registration;
using Kor::RigidTransform;
using Kor::Geometry::PointCloud;

// Two aligners get the same random poses and are scored alike. Cases cuts the scan once into pairs
// of halves with a known pose between them; Measure passes each pair to a callable, times it and
// checks the returned transform with Found. Ours stores the halves as a small project and calls
// Align, while Open3D writes and reads two files and runs the library's stages itself. Both derive
// their distances from this constant: feature radius 20, rough match distance 8 and ICP distance
// 4.
constexpr double kVoxel = 4;
constexpr int kPoses = 50;

struct Case {
    RigidTransform pose;  // maps the stored source half onto the target half
    Kor::Testing::Parts parts;
};

// Built on the first call and then shared, so both benchmarks see identical cases; the fixed seed
// repeats them in the next run.
const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = [] {
        const auto scan = Kor::Testing::ExampleScan("surface_matching/data/parasaurolophus_low_normals2.ply", kVoxel);
        std::mt19937 engine(2024);
        std::normal_distribution<double> axis(0, 1);
        std::uniform_real_distribution<double> angle(0, 180), shift(-50, 50);
        std::vector<Case> made;
        for (int i = 0; i < kPoses; ++i) {
            // Three normal draws give an axis direction spread evenly over the sphere. Angles up
            // to 180 are enough, since a larger turn equals a smaller one about the opposite axis.
            const auto pose = Kor::Testing::Motion({axis(engine), axis(engine), axis(engine)}, angle(engine),
                                                   {shift(engine), shift(engine), shift(engine)});
            made.push_back({pose, Kor::Testing::CutWithOverlap(scan, 0.5, pose)});
        }
        return made;
    }();
    return cases;
}

// Both limits must hold: an error of 0.4 in translation with 0.6 in rotation is a miss.
bool Found(const RigidTransform& found, const RigidTransform& truth) {
    return Kor::Testing::TranslationError(found, truth) <= 0.5 && Kor::Testing::RotationError(found, truth) <= 0.5;
}

// The callable takes a Case and returns the transform from source to target, the same direction as
// the case's pose. Whatever it does is timed, file work included.
template <typename Register>
void Measure(benchmark::State& state, Register run) {
    google::SetStderrLogging(google::GLOG_ERROR);
    // Fetched before the loop, so that loading and cutting the scan is not timed.
    const auto& cases = Cases();
    int found = 0, runs = 0;
    double milliseconds = 0;
    for (auto _ : state) {
        for (const auto& c : cases) {
            const auto start = std::chrono::steady_clock::now();
            RigidTransform result;
            try {
                result = run(c);
                found += Found(result, c.pose) ? 1 : 0;
            } catch (const std::exception&) {
                // A refused alignment is a miss.
            }
            // Reached after an exception too, so the mean includes the time spent on failed poses.
            milliseconds += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            ++runs;
        }
    }
    // The cast avoids an integer division, which would give 0 for anything short of full success;
    // 45 of 50 gives 0.9.
    state.counters["success_rate"] = static_cast<double>(found) / runs;
    state.counters["ms_per_pose"] = milliseconds / runs;
}

// A project whose source scan (identity group) and target scan (identity group) hold the two
// halves, so that the alignment's result is the pose itself.
struct Stored {
    explicit Stored(const Case& c) {
        // The folders must exist before the halves are written into them. Scans 1 and 2 of project
        // 1 are the numbers the request in Ours names as source and target.
        fs::create_directories(workspace.ScanDirectory(1, 1));
        fs::create_directories(workspace.ScanDirectory(1, 2));
        c.parts.source.Write(workspace.ScanFilename(1, 1), true, false);
        c.parts.target.Write(workspace.ScanFilename(1, 2), true, false);
        project.NewScan(0, 1, "source", true, false, {});
        project.NewScan(0, 2, "target", true, false, {});
    }
    // Every pose uses the same path, so the folder must be gone before the next one is stored, and
    // only one Stored may exist at a time. This also runs when Align throws.
    ~Stored() { fs::remove_all(root); }

    // Members are initialised in the order of declaration, and the workspace takes the root, so
    // the root has to stay first.
    std::string root = (fs::temp_directory_path() / "kor-align-bench").string();
    Kor::Sorn::Workspace workspace{root};
    Kor::Sorn::Project project{1, "Bench"};
};

void Ours(benchmark::State& state) {
    // Built once, outside the timing, with the same radius and distances as the Open3D side.
    const auto request = nlohmann::json{{"source", 1},
                                        {"target", 2},
                                        {"rough",
                                         {{"method", "Ransac"},
                                          {"ransac", {{"maximumFeatureRadius", 5 * kVoxel},
                                                      {"maximumMatchDistance", 2 * kVoxel}}}}},
                                        {"fine", {{"method", "ICP"}, {"icp", {{"matchDistance", kVoxel}}}}}}
                             .get<Kor::Sorn::Settings::Align>();
    Measure(state, [&](const Case& c) {
        const Stored stored(c);
        return Kor::Sorn::Align(request, stored.project, stored.workspace,
                                [](const std::string&, std::int32_t, std::int32_t) {});
    });
}

void Open3D(benchmark::State& state) {
    Measure(state, [](const Case& c) {
        // The same work as ours: the halves are read from their files too.
        const std::string root = (fs::temp_directory_path() / "kor-align-bench-peer").string();
        fs::create_directories(root);
        c.parts.source.Write(root + "/source.ply", true, false);
        c.parts.target.Write(root + "/target.ply", true, false);
        const PointCloud source(root + "/source.ply"), target(root + "/target.ply");
        fs::remove_all(root);
        // At most 100 neighbours within a radius of 20 enter each feature.
        const open3d::geometry::KDTreeSearchParamHybrid search(5 * kVoxel, 100);
        const auto sourceFeatures = registration::ComputeFPFHFeature(source, search);
        const auto targetFeatures = registration::ComputeFPFHFeature(target, search);
        // Rejects a sample whose matching edges differ too much in length: an edge of 10 in the
        // source needs one between 9 and about 11.1 in the target.
        const registration::CorrespondenceCheckerBasedOnEdgeLength edgeLength(0.9);
        const registration::CorrespondenceCheckerBasedOnDistance distance(2 * kVoxel);
        // The checkers are passed by reference and must outlive this call. Three matches make a
        // sample, and only mutual feature matches are used.
        const auto rough = registration::RegistrationRANSACBasedOnFeatureMatching(
            source, target, *sourceFeatures, *targetFeatures, true, 2 * kVoxel,
            registration::TransformationEstimationPointToPoint(false), 3, {std::cref(edgeLength), std::cref(distance)},
            registration::RANSACConvergenceCriteria(100000, 0.999));
        // Refines from the rough result, pairing points within 4. The point-to-plane estimate
        // needs normals on the target.
        const auto fine = registration::RegistrationICP(source, target, kVoxel, rough.transformation_,
                                                        registration::TransformationEstimationPointToPlane(),
                                                        registration::ICPConvergenceCriteria(1e-6, 1e-6, 30));
        return Kor::Testing::FromMatrix(fine.transformation_);
    });
}

} // namespace

// One iteration already covers all 50 poses.
BENCHMARK(Ours)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Open3D)->Iterations(1)->Unit(benchmark::kMillisecond);
