// The remeshing driver's calls into the engine, seen from this test binary: the engine functions
// below replace the library's own here, note each call when it returns and pass it on.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "InstantMeshes/DirectedEdges.h"
#include "InstantMeshes/Extraction.h"
#include "InstantMeshes/MeshStats.h"
#include "InstantMeshes/MultiResolutionHierarchy.h"
#include "InstantMeshes/Normals.h"
#include "InstantMeshes/Optimizer.h"
#include "Kor/Geometry/Remesh/FieldAligned.h"
#include "Kor/Geometry/SphereFixture.h"

namespace {

using namespace InstantMeshes;

// Collects what one remeshing run did so that the test can compare it afterwards: the names of the
// engine calls in order, and the values needed to work out the subdivision limit again. The
// replacement functions fill it while the driver runs, and the fixture puts a fresh one in place
// around every case. Only the call list depends on `armed`; the numbers and the optimiser pointer
// are overwritten by each matching call, so the last one stands. Nothing is locked, so the notes
// must not come from several threads at once.
struct CallLog {
    bool armed = false;
    std::vector<std::string> calls;
    double averageEdge = 0.0;
    float subdivisionLimit = 0.0f;
    float extractionScale = 0.0f;
    // Borrowed from the driver's run and not owned. It is set when the orientations are optimised
    // and read when the graph is extracted, so the optimiser must still exist at that point.
    Optimizer* optimizer = nullptr;

    // Calls are noted after the real function has returned, so a replaced function called inside
    // another one would appear before its caller in the list. A call that throws leaves no entry.
    void Note(const std::string& call) {
        if (armed) {
            calls.push_back(call);
        }
    }
};

// One global log, because the replaced functions must keep the engine's signatures and have no
// other way to reach the running test.
CallLog callLog;

// Finds the engine's own definition behind a replacement. RTLD_NEXT starts the search after the
// object that contains this code, so it skips the function of the same name here; a plain call by
// name would recurse without end. This relies on the engine being a shared library whose calls are
// resolved by the dynamic linker, which picks the definition in the test binary first.
template <typename Function>
Function Next(const char* mangled) {
    // The cast is unchecked: the function type given by the caller must match the real function
    // exactly, or the call passes its arguments wrongly.
    const auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, mangled));
    // A mangled name encodes the parameter types, so after a change to an engine signature the old
    // string is no longer found. Throwing here names the stale symbol instead of calling through a
    // null pointer.
    if (next == nullptr) {
        throw std::runtime_error(std::string("The engine has no ") + mangled + ".");
    }
    return next;
}

} // namespace

namespace InstantMeshes {

MeshStats compute_mesh_stats(const MatrixXu& F, const MatrixXf& V, bool deterministic,
                             const ProgressCallback& progress) {
    // The static is initialised by the first call, so the lookup happens once per function; if it
    // throws, the next call tries again. The mangled name of an ordinary function leaves out the
    // return type, so a change of the returned type would not make the lookup fail and has to be
    // carried over here by hand.
    static const auto next = Next<MeshStats (*)(const MatrixXu&, const MatrixXf&, bool, const ProgressCallback&)>(
        "_ZN13InstantMeshes18compute_mesh_statsERKN5Eigen6MatrixIjLin1ELin1ELi0ELin1ELin1EEERKNS1_IfLin1ELin1ELi0ELin1E"
        "Lin1EEEbRKSt8functionIFvRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEfEE");
    MeshStats stats = next(F, V, deterministic, progress);
    // The average is taken from the engine's own result, so the test can derive the expected limit
    // without measuring the mesh itself.
    callLog.averageEdge = stats.mAverageEdgeLength;
    callLog.Note("compute_mesh_stats");
    return stats;
}

void build_dedge(const MatrixXu& F, const MatrixXf& V, VectorXu& V2E, VectorXu& E2E, VectorXb& boundary,
                 VectorXb& nonManifold, bool quiet, const ProgressCallback& progress) {
    static const auto next = Next<void (*)(const MatrixXu&, const MatrixXf&, VectorXu&, VectorXu&, VectorXb&, VectorXb&,
                                           bool, const ProgressCallback&)>(
        "_ZN13InstantMeshes11build_dedgeERKN5Eigen6MatrixIjLin1ELin1ELi0ELin1ELin1EEERKNS1_IfLin1ELin1ELi0ELin1ELin1EE"
        "ERNS1_IjLin1ELi1ELi0ELin1ELi1EEES9_RNS1_IbLin1ELi1ELi0ELin1ELi1EEESB_bRKSt8functionIFvRKNSt7__cxx1112basic_"
        "stringIcSt11char_traitsIcESaIcEEEfEE");
    next(F, V, V2E, E2E, boundary, nonManifold, quiet, progress);
    // A subdivided mesh produces this entry twice, once on each side of "subdivide"; an
    // unsubdivided one produces it once.
    callLog.Note("build_dedge");
}

void subdivide(MatrixXu& F, MatrixXf& V, VectorXu& V2E, VectorXu& E2E, VectorXb& boundary, VectorXb& nonManifold,
               float maxLength, bool deterministic, const ProgressCallback& progress) {
    static const auto next = Next<void (*)(MatrixXu&, MatrixXf&, VectorXu&, VectorXu&, VectorXb&, VectorXb&, float,
                                           bool, const ProgressCallback&)>(
        "_ZN13InstantMeshes9subdivideERN5Eigen6MatrixIjLin1ELin1ELi0ELin1ELin1EEERNS1_IfLin1ELin1ELi0ELin1ELin1EEERNS1_"
        "IjLin1ELi1ELi0ELin1ELi1EEES7_RNS1_IbLin1ELi1ELi0ELin1ELi1EEES9_fbRKSt8functionIFvRKNSt7__cxx1112basic_"
        "stringIcSt11char_traitsIcESaIcEEEfEE");
    next(F, V, V2E, E2E, boundary, nonManifold, maxLength, deterministic, progress);
    // The limit the driver actually passed, kept for the exact comparison at the end of the test.
    callLog.subdivisionLimit = maxLength;
    callLog.Note("subdivide");
}

void generate_smooth_normals(const MatrixXu& F, const MatrixXf& V, const VectorXu& V2E, const VectorXu& E2E,
                             const VectorXb& nonManifold, MatrixXf& N, const ProgressCallback& progress) {
    static const auto next = Next<void (*)(const MatrixXu&, const MatrixXf&, const VectorXu&, const VectorXu&,
                                           const VectorXb&, MatrixXf&, const ProgressCallback&)>(
        "_ZN13InstantMeshes23generate_smooth_normalsERKN5Eigen6MatrixIjLin1ELin1ELi0ELin1ELin1EEERKNS1_IfLin1ELin1ELi0E"
        "Lin1ELin1EEERKNS1_IjLin1ELi1ELi0ELin1ELi1EEESA_RKNS1_IbLin1ELi1ELi0ELin1ELi1EEERS5_RKSt8functionIFvRKNSt7__"
        "cxx1112basic_stringIcSt11char_traitsIcESaIcEEEfEE");
    next(F, V, V2E, E2E, nonManifold, N, progress);
    callLog.Note("generate_smooth_normals");
}

void compute_dual_vertex_areas(const MatrixXu& F, const MatrixXf& V, const VectorXu& V2E, const VectorXu& E2E,
                               const VectorXb& nonManifold, VectorXf& A, const ProgressCallback& progress) {
    static const auto next = Next<void (*)(const MatrixXu&, const MatrixXf&, const VectorXu&, const VectorXu&,
                                           const VectorXb&, VectorXf&, const ProgressCallback&)>(
        "_ZN13InstantMeshes25compute_dual_vertex_areasERKN5Eigen6MatrixIjLin1ELin1ELi0ELin1ELin1EEERKNS1_IfLin1ELin1EL"
        "i0ELin1ELin1EEERKNS1_IjLin1ELi1ELi0ELin1ELi1EEESA_RKNS1_IbLin1ELi1ELi0ELin1ELi1EEERNS1_IfLin1ELi1ELi0ELin1ELi1"
        "EEERKSt8functionIFvRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEfEE");
    next(F, V, V2E, E2E, nonManifold, A, progress);
    callLog.Note("compute_dual_vertex_areas");
}

// Member functions are replaced by defining them here and are passed on as free functions with the
// object as an explicit first argument. That matches how the Itanium C++ ABI, whose mangling these
// names use, hands over `this` on the usual platforms.
void MultiResolutionHierarchy::build(bool deterministic, const ProgressCallback& progress) {
    static const auto next = Next<void (*)(MultiResolutionHierarchy*, bool, const ProgressCallback&)>(
        "_ZN13InstantMeshes24MultiResolutionHierarchy5buildEbRKSt8functionIFvRKNSt7__cxx1112basic_stringIcSt11char_"
        "traitsIcESaIcEEEfEE");
    next(this, deterministic, progress);
    callLog.Note("build");
}

void MultiResolutionHierarchy::resetSolution() {
    static const auto next =
        Next<void (*)(MultiResolutionHierarchy*)>("_ZN13InstantMeshes24MultiResolutionHierarchy13resetSolutionEv");
    next(this);
    callLog.Note("resetSolution");
}

void MultiResolutionHierarchy::clearConstraints() {
    static const auto next =
        Next<void (*)(MultiResolutionHierarchy*)>("_ZN13InstantMeshes24MultiResolutionHierarchy16clearConstraintsEv");
    next(this);
    callLog.Note("clearConstraints");
}

// Expected only when the run aligns to boundaries, straight after "clearConstraints", so that
// constraints are spread from a cleared state and before the first optimisation.
void MultiResolutionHierarchy::propagateConstraints(int rosy, int posy) {
    static const auto next = Next<void (*)(MultiResolutionHierarchy*, int, int)>(
        "_ZN13InstantMeshes24MultiResolutionHierarchy20propagateConstraintsEii");
    next(this, rosy, posy);
    callLog.Note("propagateConstraints");
}

void Optimizer::optimizeOrientations(int level) {
    static const auto next = Next<void (*)(Optimizer*, int)>("_ZN13InstantMeshes9Optimizer20optimizeOrientationsEi");
    next(this, level);
    // Remembered even when the log is not armed, so that the graph extraction can look at the
    // worker of this same optimiser.
    callLog.optimizer = this;
    callLog.Note("optimizeOrientations");
}

void Optimizer::optimizePositions(int level) {
    static const auto next = Next<void (*)(Optimizer*, int)>("_ZN13InstantMeshes9Optimizer17optimizePositionsEi");
    next(this, level);
    callLog.Note("optimizePositions");
}

// Expected twice per run, once after each field. As the entry is written on return, it shows that
// the wait had ended before the next listed step was noted.
void Optimizer::wait() {
    static const auto next = Next<void (*)(Optimizer*)>("_ZN13InstantMeshes9Optimizer4waitEv");
    next(this);
    callLog.Note("wait");
}

void compute_orientation_singularities(const MultiResolutionHierarchy& hierarchy,
                                       std::map<std::uint32_t, std::uint32_t>& singularities, bool extrinsic, int rosy,
                                       const ProgressCallback& progress) {
    static const auto next = Next<void (*)(const MultiResolutionHierarchy&, std::map<std::uint32_t, std::uint32_t>&,
                                           bool, int, const ProgressCallback&)>(
        "_ZN13InstantMeshes33compute_orientation_singularitiesERKNS_24MultiResolutionHierarchyERSt3mapIjjSt4lessIjESaIS"
        "t4pairIKjjEEEbiRKSt8functionIFvRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEfEE");
    next(hierarchy, singularities, extrinsic, rosy, progress);
    callLog.Note("compute_orientation_singularities");
}

void extract_graph(const MultiResolutionHierarchy& hierarchy, bool extrinsic, int rosy, int posy,
                   std::vector<std::vector<TaggedLink>>& graph, MatrixXf& O, MatrixXf& N,
                   const std::set<std::uint32_t>& creaseIn, std::set<std::uint32_t>& creaseOut, bool deterministic,
                   bool removeSpurious, bool removeUnnecessary, bool removeSingular, const ProgressCallback& progress) {
    static const auto next = Next<void (*)(
        const MultiResolutionHierarchy&, bool, int, int, std::vector<std::vector<TaggedLink>>&, MatrixXf&, MatrixXf&,
        const std::set<std::uint32_t>&, std::set<std::uint32_t>&, bool, bool, bool, bool, const ProgressCallback&)>(
        "_ZN13InstantMeshes13extract_graphERKNS_24MultiResolutionHierarchyEbiiRSt6vectorIS3_INS_10TaggedLinkESaIS4_"
        "EESaIS6_EERN5Eigen6MatrixIfLin1ELin1ELi0ELin1ELin1EEESD_RKSt3setIjSt4lessIjESaIjEERSI_bbbbRKSt8functionIFvR"
        "KNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEfEE");
    // Checked before the call is passed on, since the state on entry is what matters. A
    // std::thread stays joinable until it is joined or detached, even if its function has already
    // finished, so this demands a worker that was really shut down and not one that is merely
    // idle.
    const bool workerRunning = callLog.optimizer != nullptr && callLog.optimizer->thread().joinable();
    next(hierarchy, extrinsic, rosy, posy, graph, O, N, creaseIn, creaseOut, deterministic, removeSpurious,
         removeUnnecessary, removeSingular, progress);
    // The different text makes the comparison of the call lists fail with a readable reason if the
    // worker was not joined; no separate flag or check is needed.
    callLog.Note(workerRunning ? "extract_graph beside the optimiser's worker" : "extract_graph");
}

void extract_faces(const std::vector<std::vector<TaggedLink>>& graph, MatrixXf& O, MatrixXf& N, MatrixXf& Nf,
                   MatrixXu& F, int posy, float scale, const std::set<std::uint32_t>& creases, bool fillHoles,
                   bool pureQuad, const BVH& bvh, int smoothIterations, const ProgressCallback& progress) {
    static const auto next =
        Next<void (*)(const std::vector<std::vector<TaggedLink>>&, MatrixXf&, MatrixXf&, MatrixXf&, MatrixXu&, int,
                      float, const std::set<std::uint32_t>&, bool, bool, const BVH&, int, const ProgressCallback&)>(
            "_ZN13InstantMeshes13extract_facesERKSt6vectorIS0_INS_10TaggedLinkESaIS1_EESaIS3_EERN5Eigen6MatrixIfLin1ELi"
            "n1ELi0ELin1ELin1EEESB_SB_RNS9_IjLin1ELin1ELi0ELin1ELin1EEEifRKSt3setIjSt4lessIjESaIjEEbbRKNS_3BVHEiRKSt8fu"
            "nctionIFvRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEfEE");
    next(graph, O, N, Nf, F, posy, scale, creases, fillHoles, pureQuad, bvh, smoothIterations, progress);
    // The target edge as it reaches the extraction. It becomes known only after the subdivision,
    // which is why the limit is checked once the run is over.
    callLog.extractionScale = scale;
    callLog.Note("extract_faces");
}

} // namespace InstantMeshes

namespace {

using Kor::Geometry::FieldAligned::Parameters;

// One row of the test table: `run` picks the input shape, `parameters` is handed to it unchanged,
// and `expected` is the complete call list, so an extra or missing call fails as well.
struct CallCase {
    std::string name;
    std::function<void(const Parameters&)> run;
    Parameters parameters;
    std::vector<std::string> expected;
};

// 576 triangles; the longest edge is about 0.355, the average about 0.25.
void OnSphereMesh(const Parameters& p) {
    Kor::Geometry::FieldAligned::Remesh(Kor::Testing::SphereMesh(12, 24), p, {});
}

void OnSphereCloud(const Parameters& p) {
    Kor::Geometry::FieldAligned::Remesh(Kor::Testing::SphereCloud(600, 1.0), p, {});
}

// Starts from the default parameters, so a case spells out just the fields it depends on.
Parameters With(const std::function<void(Parameters&)>& change) {
    Parameters p;
    change(p);
    return p;
}

// The closing seven calls that meshes and clouds share. The singularities are computed between the
// first wait and the position step, so from finished orientations.
std::vector<std::string> Solve() {
    return {"optimizeOrientations", "wait",         "compute_orientation_singularities", "optimizePositions", "wait",
            "extract_graph",        "extract_faces"};
}

// Builds the expected list for a mesh: 13 calls in the plain case, 15 with a subdivision, and 17
// when the field is aligned as well.
std::vector<std::string> MeshCalls(bool subdivided, bool aligned) {
    std::vector<std::string> calls{"compute_mesh_stats"};
    if (subdivided) {
        // This first "build_dedge" supplies the directed edges that the subdivision takes; the one
        // added below follows it for the refined mesh.
        calls.insert(calls.end(), {"build_dedge", "subdivide"});
    }
    calls.insert(calls.end(),
                 {"build_dedge", "generate_smooth_normals", "compute_dual_vertex_areas", "build", "resetSolution"});
    if (aligned) {
        calls.insert(calls.end(), {"clearConstraints", "propagateConstraints"});
    }
    const std::vector<std::string> solve = Solve();
    calls.insert(calls.end(), solve.begin(), solve.end());
    return calls;
}

// A cloud has no faces, so directed edges, subdivision and the face-based normals and areas drop
// out, which leaves ten calls.
std::vector<std::string> CloudCalls() {
    std::vector<std::string> calls{"compute_mesh_stats", "build", "resetSolution"};
    const std::vector<std::string> solve = Solve();
    calls.insert(calls.end(), solve.begin(), solve.end());
    return calls;
}

class DriverCalls : public testing::TestWithParam<CallCase> {
protected:
    void SetUp() override { callLog = CallLog{}; }
    // Also disarms the log when a run has thrown and the test body never got to do so, and drops
    // the pointer to an optimiser that is gone by then.
    void TearDown() override { callLog = CallLog{}; }
};

// The engine's steps run in their fixed order, each exactly once: fresh directed edges before and
// after the subdivision, a fresh start for the fields after the hierarchy is built, and the
// optimiser's worker stopped before the graph is extracted. A subdivision goes down to twice the
// average edge or half the target edge, whichever is shorter, in single precision.
TEST_P(DriverCalls, FollowTheRemeshingSteps) {
    // Armed just around the run, so that calls made outside it cannot enter the list.
    callLog.armed = true;
    GetParam().run(GetParam().parameters);
    callLog.armed = false;
    EXPECT_EQ(callLog.calls, GetParam().expected);
    // Runs without a subdivision have no limit to compare.
    if (std::find(callLog.calls.begin(), callLog.calls.end(), "subdivide") != callLog.calls.end()) {
        // With an average edge of about 0.25 and a target of 0.6, the candidates are about 0.5 and
        // 0.3, so 0.3 wins. The comparison below is exact, so the average must be rounded to float
        // first, as the recorded limit is a float.
        const float limit = std::min(2.0f * static_cast<float>(callLog.averageEdge), callLog.extractionScale * 0.5f);
        EXPECT_EQ(callLog.subdivisionLimit, limit);
    }
}

// Triangles, quad-dominant and pure quads each subdivide as soon as the longest edge is above half
// the target edge, and not while it is below.
INSTANTIATE_TEST_SUITE_P(
    Modes, DriverCalls,
    testing::Values(CallCase{"MeshAtTheDerivedEdge", OnSphereMesh, Parameters{}, MeshCalls(true, false)},
                    CallCase{"TrianglesLongestEdgeAboveHalfTheTarget", OnSphereMesh,
                             With([](Parameters& p) { p.scale = 0.6f; }), MeshCalls(true, false)},
                    CallCase{"QuadDominantLongestEdgeAboveHalfTheTarget", OnSphereMesh, With([](Parameters& p) {
                                 p.rosy = 2;
                                 p.posy = 4;
                                 // Half of 0.6 is 0.3, below the longest edge of about 0.355, so
                                 // the mesh is subdivided.
                                 p.scale = 0.6f;
                             }),
                             MeshCalls(true, false)},
                    CallCase{"PureQuadsLongestEdgeAboveHalfTheTarget", OnSphereMesh, With([](Parameters& p) {
                                 p.rosy = 2;
                                 p.posy = 4;
                                 p.pureQuad = true;
                                 // Half of 0.65 is 0.325, closer to the longest edge of about
                                 // 0.355 but still below it.
                                 p.scale = 0.65f;
                             }),
                             MeshCalls(true, false)},
                    CallCase{"LongestEdgeBelowHalfTheTarget", OnSphereMesh, With([](Parameters& p) { p.scale = 0.8f; }),
                             MeshCalls(false, false)},
                    CallCase{"AlignedToBoundaries", OnSphereMesh,
                             With([](Parameters& p) { p.alignToBoundaries = true; }), MeshCalls(true, true)},
                    CallCase{"Cloud", OnSphereCloud, Parameters{}, CloudCalls()}),
    [](const auto& info) { return info.param.name; });

} // namespace
