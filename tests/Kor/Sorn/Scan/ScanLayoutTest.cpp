/*
 * Checks what a scan works out from its settings before anything is captured: image and step
 * counts, disk space, blend counts, file names and the order of patterns. Small helpers build
 * requests, ScanWorkspace turns them into scans, and the tests compare the answers with worked
 * numbers. Much rests on the default frequencies, four horizontal ones from 0 to 7 and three
 * vertical ones from 0 to 5, so changing those defaults changes expected values in several tests.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Sorn/Scan/Scan.h"
#include "Kor/Sorn/Scan/ScanFixture.h"

namespace Kor::Sorn {
namespace {

using Kor::Testing::CaptureRequest;
using Kor::Testing::ScanWorkspace;
using Kor::Testing::TurntableRequest;

// The request still carries the setting; it is a count or a radius of 0 that turns the removal
// off. The aggregate takes the count first, the reverse of the parameters here.
Settings::Scan WithoutOutlierRemoval(float radius, int count) {
    Settings::Scan request;
    request.processing.emplace();
    request.processing->outlierRemoval = Settings::Scan::Processing::OutlierRemoval{count, radius};
    return request;
}

Settings::Scan WithFrequencies(std::vector<std::int32_t> horizontal, std::vector<std::int32_t> vertical) {
    Settings::Scan request;
    request.capture.emplace();
    request.capture->horizontalFrequencies = std::move(horizontal);
    request.capture->verticalFrequencies = std::move(vertical);
    return request;
}

// Sets the turntable part on a copy of the request and leaves its other parts alone, so capture
// and turntable settings can be combined.
Settings::Scan Turntable(Settings::Scan request, int sweep, int scans) {
    request.turntable = TurntableRequest(sweep, scans).turntable;
    return request;
}

TEST(ScanLayoutTest, CountsFollowTheRequest) {
    struct Case {
        const char* name;
        Settings::Scan request;
        int captures;
        int imagesPerCapture;
        int texturesPerCapture;
        int imageCount;
        int processSteps;
        int alignmentSteps;
    };
    // Images per capture are 2 cameras × 3 patterns × the frequencies of both orientations: 2 × 3
    // × (4 + 3) = 42 by default. The image count adds the textures and multiplies by the captures,
    // as in 3 × (42 + 2) = 132. The process steps here equal 9 + 2 × 7 = 23, or one fewer without
    // outlier removal. The last row, with {0, 3, 5} and {0, 2}, gives 2 × 3 × 5 = 30 images and 9
    // + 2 × 5 = 19 steps. Aligned rows have one alignment step more than captures.
    const Case cases[] = {
        {"no settings: default frequencies, textures and outlier removal", {}, 1, 42, 2, 44, 23, 0},
        {"texture off, card on, no turntable: the card still needs textures", CaptureRequest(false, true), 1, 42, 2,
         44, 23, 0},
        {"texture off, card on, turntable: no textures", Turntable(CaptureRequest(false, true), 360, 4), 4, 42, 0,
         168, 23, 5},
        {"texture on with a turntable", Turntable(CaptureRequest(true, true), 360, 3), 3, 42, 2, 132, 23, 4},
        {"a single turntable capture is not aligned", Turntable(CaptureRequest(false, false), 5, 8), 1, 42, 0, 42,
         23, 0},
        {"outlier removal with neighbour count 0 is off", WithoutOutlierRemoval(2.0f, 0), 1, 42, 2, 44, 22, 0},
        {"outlier removal with radius 0 is off", WithoutOutlierRemoval(0.0f, 10), 1, 42, 2, 44, 22, 0},
        {"frequency lists are ordered and always hold 0", WithFrequencies({5, 3, 3, -1}, {2}), 1, 30, 2, 32, 19, 0},
    };
    // One workspace can serve all rows: a set-up empties the temporary directory and adds nothing
    // to the scans directory, so no row changes the numbering or files of the next.
    ScanWorkspace workspace;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scan = workspace.MakeScan(c.request);
        EXPECT_EQ(scan->CaptureCount(), c.captures);
        EXPECT_EQ(scan->ImagesPerCapture(), c.imagesPerCapture);
        EXPECT_EQ(scan->TexturesPerCapture(), c.texturesPerCapture);
        EXPECT_EQ(scan->TexturesRequired(), c.texturesPerCapture > 0);
        EXPECT_EQ(scan->ImageCount(), c.imageCount);
        EXPECT_EQ(scan->ProcessStepsPerCapture(), c.processSteps);
        EXPECT_EQ(scan->AlignmentSteps(), c.alignmentSteps);
        EXPECT_EQ(scan->DoAlignment(), c.alignmentSteps > 0);
    }
}

TEST(ScanLayoutTest, RequiredDiskSpaceCountsImagesBaseAndTextures) {
    struct Case {
        const char* name;
        Settings::Quality quality;
        bool texture;
        int scans;
        std::uint64_t expected;
    };
    // 42 pattern images of 1.5 MiB, a base of 15 MiB (51 MiB at High) and, with textures, two
    // 24-bit images of 1280 × 960 per capture.
    const std::uint64_t textures = 2 * 3 * 1280 * 960;
    // Low and Medium take 63 + 15 = 78 MiB = 81788928 bytes, High 63 + 51 = 114 MiB = 119537664.
    // The last row asks for 100 captures and gets 72, the most a full turn holds, which makes
    // 9137553408 bytes. That product is computed in 64 bits because textures is a std::uint64_t;
    // in int it would overflow.
    const Case cases[] = {
        {"one capture at Low", Settings::Low, false, 1, 81788928},
        {"one capture at Medium", Settings::Medium, false, 1, 81788928},
        {"one capture at High", Settings::High, false, 1, 119537664},
        {"textures add their pixels", Settings::Medium, true, 1, 81788928 + textures},
        {"72 captures at High with textures, beyond 32 bits", Settings::High, true, 100,
         72 * (119537664 + textures)},
    };
    ScanWorkspace workspace;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings::Scan request = CaptureRequest(c.texture, false);
        request.capture->quality = c.quality;
        if (c.scans > 1) {
            request.turntable = TurntableRequest(360, c.scans).turntable;
        }
        EXPECT_EQ(workspace.MakeScan(request)->RequiredDiskSpace(), c.expected);
    }
}

TEST(ScanLayoutTest, BlendCountAppliesFromTheBlendFrequencyOn) {
    Settings::Scan request;
    request.capture.emplace();
    request.capture->blendCount = 4;
    request.capture->horizontalBlendFrequency = 5;
    ScanWorkspace workspace;
    const auto scan = workspace.MakeScan(request);
    struct Case {
        const char* name;
        int orientation, frequency, expected;
    };
    // Only the horizontal blend frequency is set, so the vertical orientation falls back on its
    // highest default frequency, 5: there, frequency 3 gets 0 and frequency 5 gets the 4.
    const Case cases[] = {
        {"horizontal below the blend frequency", 0, 3, 0},
        {"horizontal at the blend frequency", 0, 5, 4},
        {"horizontal above it", 0, 7, 4},
        {"vertical blends from its highest frequency when none is given", 1, 3, 0},
        {"vertical at its highest frequency", 1, 5, 4},
        {"no third orientation", 2, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scan->BlendCount(c.orientation, c.frequency), c.expected);
    }
    EXPECT_EQ(workspace.MakeScan({})->BlendCount(0, 7), 0) << "without capture settings nothing is blended";
}

TEST(ScanLayoutTest, BlendCountIsClampedToOneToThirtyTwo) {
    ScanWorkspace workspace;
    // Frequency 7 is the highest horizontal default, so blending applies although the request
    // names no blend frequency. The first entry spells out std::pair to give the list its element
    // type.
    for (const auto& [requested, expected] : {std::pair{0, 1}, {-5, 1}, {50, 32}, {1000, 32}, {7, 7}}) {
        SCOPED_TRACE(requested);
        Settings::Scan request;
        request.capture.emplace();
        request.capture->blendCount = requested;
        EXPECT_EQ(workspace.MakeScan(request)->BlendCount(0, 7), expected);
    }
}

TEST(ScanLayoutTest, NamesLieBelowTheTemporaryDirectoryWhileCapturing) {
    ScanWorkspace workspace;
    // The existing Scan-11 makes the two captures Scan-12 and Scan-13, so index and number differ
    // and a mix-up of the two would show.
    std::filesystem::create_directories(workspace.ScansDirectory() + "/Scan-11");
    const auto scan = workspace.MakeScan(TurntableRequest(360, 2));
    const std::string capture = workspace.TemporaryDirectory() + "/Scan-13";

    EXPECT_EQ(scan->Directory(), workspace.TemporaryDirectory());
    EXPECT_EQ(scan->DirectoryName(), "Scans");
    EXPECT_EQ(scan->CaptureName(0), "Scan-12");
    EXPECT_EQ(scan->CaptureDirectory(1), capture);
    EXPECT_EQ(scan->CaptureFilename(1), capture + "/Scan-13.ply");
    EXPECT_EQ(scan->CaptureParametersFilename(1), capture + "/Scan-13.json");
    EXPECT_EQ(scan->CaptureImagesDirectory(1), capture + "/Images");
    EXPECT_EQ(scan->CaptureTextureDirectory(1), capture + "/Textures");
    // The last argument picks the capture; the four before it go into the file name in the order
    // given.
    EXPECT_EQ(scan->CaptureImageFilename(1, 0, 7, 2, 1), capture + "/Images/img-1-0-7-2.png");
    EXPECT_EQ(scan->CaptureTextureFilename(0, 1), capture + "/Textures/Texture-0.png");
    // A negative first number keeps its sign, which gives the double hyphen.
    EXPECT_EQ(ImageFilename_("d", -1, 0, 12, 3, ".jpg"), "d/img--1-0-12-3.jpg");

    // With two captures the valid indices are 0 and 1, so these are the nearest ones outside.
    for (const int outside : {-1, 2}) {
        SCOPED_TRACE(outside);
        EXPECT_THROW(scan->CaptureName(outside), std::out_of_range);
        EXPECT_THROW(scan->CaptureImageFilename(0, 0, 0, 0, outside), std::out_of_range);
    }
}

TEST(ScanLayoutTest, PatternSequenceRunsThroughBothOrientations) {
    ScanWorkspace workspace;
    const auto sequence = workspace.MakeScan({})->PatternSequence();
    // ASSERT ends the test on a wrong size, before the fixed indices below could read past the
    // end.
    ASSERT_EQ(sequence.size(), 21u);
    EXPECT_EQ(sequence.front(), (Scan::Pattern{0, 0, 0}));
    // Each frequency takes three entries, horizontal ones first: index 3 starts the second
    // frequency, 3 × 3 + 2 = 11 is the last horizontal entry and 12 the first vertical one.
    EXPECT_EQ(sequence[3], (Scan::Pattern{0, 3, 0}));
    EXPECT_EQ(sequence[11], (Scan::Pattern{0, 7, 2}));
    EXPECT_EQ(sequence[12], (Scan::Pattern{1, 0, 0}));
    EXPECT_EQ(sequence.back(), (Scan::Pattern{1, 5, 2}));
}

TEST(ScanLayoutTest, OrderFrequenciesKeepsZeroAndThePositiveOnesOnce) {
    struct Case {
        const char* name;
        std::vector<int> frequencies, expected;
    };
    // 0 is added when it is missing, even to an empty list, and is not repeated when given.
    const Case cases[] = {
        {"unordered with repeats and a negative", {7, 3, 3, -1, 0, 5}, {0, 3, 5, 7}},
        {"empty", {}, {0}},
        {"without 0", {4, 2}, {0, 2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OrderFrequencies(c.frequencies), c.expected);
    }
}

} // namespace
} // namespace Kor::Sorn
