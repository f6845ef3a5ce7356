// Payloads as stored and handed around: the scan request in a parameters file, the merge
// settings, deep copies, NaN and signed zeros, and the projector image size.

#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>

#include <gtest/gtest.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/Json.h"
#include "Kor/Sorn/Settings/Align.h"
#include "Kor/Sorn/Settings/Merge.h"
#include "Kor/Sorn/Settings/Projector.h"
#include "Kor/Sorn/Settings/Scan.h"
#include "Kor/Sorn/Settings/ScanData.h"
#include "Support/Patience.h"
#include "Support/TemporaryDirectory.h"

namespace Kor::Sorn::Settings {
namespace {

using Kor::Testing::ReadFileBytes;
using Kor::Testing::TemporaryDirectory;

// Compares unequal to every value, itself included, which the equality test below relies on.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Sets values at several depths, including a list inside a list element, so that copying,
// comparing and storing must reach all of them.
Scan FullScanRequest() {
    Scan request;
    request.camera.emplace().selection = {0, 1};
    request.projector.emplace().color = {1.0f, 0.5f};
    request.turntable.emplace().scans = 8;
    // Goes through the existing turntable; a second emplace() would replace it and lose the scan
    // count.
    request.turntable->sweep = 360;
    request.turntable->pointClippingRadius = 150.1;
    request.capture.emplace().horizontalFrequencies = {0, 3, 5, 7};
    auto& processing = request.processing.emplace();
    // 0.1 has no exact binary form. As a float widened to double it prints as 0.10000000149011612,
    // the text the parameters file test searches for.
    processing.imageSampleRate = 0.1f;
    processing.pointClipping.resize(1);
    processing.pointClipping[0].type = Scan::Processing::PointClipping::InsideCylinder;
    processing.pointClipping[0].transform.assign(16, 0.1);
    processing.normalEstimation.emplace().method = Scan::Processing::NormalEstimation::NORMAL_OPEN3D;
    request.centerAtOrigin = false;
    return request;
}

TEST(StoredPayloads, ScanRequestCopiesDeeplyAndMoves) {
    // Containers such as std::vector move elements when they grow only if the move cannot throw;
    // otherwise they copy copyable elements.
    static_assert(std::is_nothrow_move_constructible_v<Scan> && std::is_nothrow_move_assignable_v<Scan>);
    static_assert(std::is_nothrow_move_constructible_v<Align> && std::is_nothrow_move_constructible_v<ScanData>);

    const Scan original = FullScanRequest();
    Scan copy(original);
    EXPECT_TRUE(copy == original);
    // Changes the copy through nested lists. A shared list would show 2.0 in the original too,
    // instead of 0.1.
    copy.processing->pointClipping[0].transform[5] = 2.0;
    copy.camera->selection.push_back(2);
    EXPECT_EQ(original.processing->pointClipping[0].transform[5], 0.1);
    EXPECT_EQ(original.camera->selection.size(), 2u);
    EXPECT_FALSE(copy == original);

    Scan moved(std::move(copy));
    // Three entries: 0 and 1 from the request, and the 2 appended to the copy before the move.
    EXPECT_EQ(moved.camera->selection.size(), 3u);
    Scan assigned;
    assigned = original;
    EXPECT_TRUE(assigned == original);
}

TEST(StoredPayloads, ScanRequestSurvivesTheParametersFile) {
    TemporaryDirectory directory;
    const Scan original = FullScanRequest();
    json parameters;
    // Indexing a null JSON value turns it into an object and creates the member that to_json
    // fills.
    to_json(parameters["settings"], original);
    WriteJson(directory / "Parameters.json", parameters, 4);
    // Indent 4, and a float is stored as the double nearest to it.
    const std::string text = ReadFileBytes(directory / "Parameters.json");
    EXPECT_NE(text.find("\n    \"settings\": {"), std::string::npos) << text;
    EXPECT_NE(text.find("\"imageSampleRate\": 0.10000000149011612"), std::string::npos) << text;

    json stored;
    ReadJson(directory / "Parameters.json", stored);
    Scan read;
    from_json(stored.at("settings"), read);
    // Exact equality holds because the written digits read back as the same double, which narrows
    // to the original float.
    EXPECT_TRUE(read == original);
}

TEST(StoredPayloads, MergeSettingsCompareToDecideWhetherAStepIsRedone) {
    TemporaryDirectory directory;
    Merge::Remesh remesh;
    remesh.voxelSize = 0.5f;
    remesh.depth = 8;
    Merge::Simplify simplify;
    simplify.method = Merge::Simplify::FlowQuadDominant;
    WriteJson(directory / "Settings.json", json{{"remesh", remesh}, {"simplify", simplify}}, 4);

    json stored;
    ReadJson(directory / "Settings.json", stored);
    EXPECT_TRUE(stored.at("remesh").get<Merge::Remesh>() == remesh);
    EXPECT_TRUE(stored.at("simplify").get<Merge::Simplify>() == simplify);

    // Spelling out the default quality is a different request, so the step is redone.
    Merge::Remesh explicitQuality = remesh;
    explicitQuality.quality = Merge::Medium;
    EXPECT_FALSE(explicitQuality == remesh);
}

// Equality compares values, not bytes, so a payload holding NaN differs even from itself, while
// 0.0 equals -0.0.
TEST(StoredPayloads, FloatingEqualityFollowsIeee) {
    Merge::Remesh withNan;
    withNan.voxelSize = static_cast<float>(nan);
    EXPECT_FALSE(withNan == withNan);

    Projector positive;
    positive.color = {0.0f};
    Projector negative;
    negative.color = {-0.0f};
    EXPECT_TRUE(positive == negative);

    Align::Fine::Transform empty;
    Align::Fine::Transform zeros;
    zeros.rotation = {0, 0, 0};
    // A rotation left unfilled is distinct from three explicit zeros.
    EXPECT_FALSE(empty == zeros);
    zeros.rotation[1] = nan;
    EXPECT_FALSE(zeros == zeros);
}

// A quadratic conversion of a million elements would need around 5 * 10^11 steps and overrun the
// time limit.
TEST(StoredPayloads, LongListsConvertInLinearTime) {
    json input = {{"groups", std::vector<int>(1000000, 3)}};
    const auto start = std::chrono::steady_clock::now();
    const auto selection = input.get<ScanSelection>();
    EXPECT_EQ(selection.groups.size(), 1000000u);
    EXPECT_EQ(json(selection)["groups"].size(), 1000000u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, Kor::Testing::patientTime);

    // Puts the bad element last, so the error arises after 999,999 valid ones.
    input["groups"].back() = "last";
    ScanSelection target;
    EXPECT_THROW(from_json(input, target), json::type_error);
}

TEST(StoredPayloads, ProjectorImageSizeIsComputedIn64Bits) {
    Projector::Image::Source source;
    source.height = 65536;
    source.step = 65536 * 3;
    // 65536 * 196608 is 3 * 2^32, which would wrap to 0 in 32 bits.
    EXPECT_EQ(ImageByteCount(source), 12884901888LL);
    // The step is still positive here, so the zero height alone must cause the exception.
    source.height = 0;
    EXPECT_THROW(ImageByteCount(source), Kor::Exception);
    source.height = 2;
    source.step = -4;
    try {
        ImageByteCount(source);
        // Without this line, a call that does not throw would let the test pass.
        FAIL() << "A negative step was accepted.";
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(), "The projector image needs a positive height and step, not 2 rows of -4 bytes.");
    }
}

} // namespace
} // namespace Kor::Sorn::Settings
