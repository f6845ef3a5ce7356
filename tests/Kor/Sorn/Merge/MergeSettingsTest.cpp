/*
 * Checks how a merge stores its state and decides which results to keep, without computing a mesh.
 * The tests fill the fields of a Merge by hand, put tiny files where the step meshes belong and
 * save the state to Settings.json, which the next Merge on that directory reads in its
 * constructor. The progress-total functions then compare a request with this state, delete the
 * results that no longer fit and return the number of steps to announce. The last tests cover the
 * JSON form of a scan record and the width factor of each quality.
 */
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Kor/Sorn/Operations/Merge.h"
#include "Support/LogCapture.h"
#include "Support/NonRegularFiles.h"
#include "Support/PathFaults.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Sorn::Merge;
using Quality = Sorn::Settings::Merge::Quality;
using Method = Sorn::Settings::Merge::Simplify::Method;

// The size follows from the triangles and the three positions: 4 triangles give 12 * (4 + 3) = 84
// and 2 give 60, the numbers in the expected settings text. Quads do not enter into it.
Sorn::Descriptors::Merge::Mesh MeshDescription(std::int32_t step, std::uint32_t triangles, std::uint32_t quads = 0) {
    Sorn::Descriptors::Merge::Mesh mesh;
    mesh.name = Sorn::MeshName(step);
    mesh.triangles = triangles;
    mesh.quads = quads;
    mesh.positions = 3;
    mesh.size = 12 * (triangles + 3);
    return mesh;
}

// Rotation and some camera fields keep their defaults, so a record written from this scan also
// shows that defaults are left out.
Merge::Scan ScanWithTextures(const std::string& name, std::size_t textures) {
    Merge::Scan scan;
    scan.filename = name + ".ply";
    scan.translation = {1, 0, 0};
    for (std::size_t t = 0; t < textures; ++t) {
        Merge::Scan::Texture texture;
        texture.camera.resolution = {8, 6};
        texture.camera.focalLength = {10, 10};
        texture.filename = name + "-" + std::to_string(t) + ".png";
        scan.textures.push_back(texture);
    }
    return scan;
}

class MergeSettingsTest : public ::testing::Test {
protected:
    // The directory has to exist before anything is saved, as SaveSettings does not create it.
    MergeSettingsTest() { fs::create_directories(directory); }

    void WriteSteps(std::initializer_list<std::int32_t> steps) const {
        // Three bytes are enough, because these tests ask whether a step's file is there and never
        // read a mesh from it.
        for (const auto step : steps) {
            WriteFileBytes(directory + "/" + Sorn::MeshName(step) + ".ply", "ply");
        }
    }
    bool StepExists(std::int32_t step) const { return fs::exists(directory + "/" + Sorn::MeshName(step) + ".ply"); }

    // Must stay above directory, whose initializer uses it; members are initialized in the order
    // of their declaration.
    TemporaryDirectory root;
    std::string directory = root / "Merge";
};

// The stored state reads back as it was written, byte for byte: sorted keys, [step, mesh]
// pairs, absent setting sets as null and sparse scan records.
TEST_F(MergeSettingsTest, SettingsFileRoundTripsByteForByte) {
    {
        Merge merge(directory);
        merge.lastStep = 1;
        merge.voxelSize = 0.5f;
        merge.simplifyInputStep = 0;
        // The second scan is a default one, which is stored as null and must still take its place
        // in the list.
        merge.scans = {ScanWithTextures("a", 1), Merge::Scan()};
        merge.meshes[0] = MeshDescription(0, 4);
        merge.meshes[1] = MeshDescription(1, 2);
        merge.SaveSettings();
    }
    const std::string expected = R"({
    "lastStep": 1,
    "meshes": [
        [
            0,
            {
                "name": "Combined",
                "normals": 0,
                "positions": 3,
                "quads": 0,
                "size": 84,
                "triangles": 4,
                "uvs": 0
            }
        ],
        [
            1,
            {
                "name": "Remeshed",
                "normals": 0,
                "positions": 3,
                "quads": 0,
                "size": 60,
                "triangles": 2,
                "uvs": 0
            }
        ]
    ],
    "remesh": null,
    "scans": [
        {
            "filename": "a.ply",
            "textures": [
                {
                    "camera": {
                        "focalLength": [
                            10.0,
                            10.0
                        ],
                        "resolution": [
                            8,
                            6
                        ]
                    },
                    "filename": "a-0.png"
                }
            ],
            "translation": [
                1.0,
                0.0,
                0.0
            ]
        },
        null
    ],
    "simplify": null,
    "simplifyInputStep": 0,
    "voxelSize": 0.5
})";
    const auto written = ReadFileBytes(directory + "/Settings.json");
    EXPECT_EQ(written, expected);

    Merge loaded(directory);
    EXPECT_EQ(loaded.lastStep, 1);
    EXPECT_EQ(loaded.simplifyInputStep, 0);
    EXPECT_FALSE(loaded.simplify.method || loaded.simplify.faceCount);
    ASSERT_EQ(loaded.scans.size(), 2U);
    EXPECT_EQ(loaded.scans[0], ScanWithTextures("a", 1));
    EXPECT_EQ(loaded.scans[1], Merge::Scan());
    // Saving what was just loaded must give the same bytes, so a field lost or changed while
    // reading would show up here.
    loaded.SaveSettings();
    EXPECT_EQ(ReadFileBytes(directory + "/Settings.json"), written);
}

// Stored settings sets come back and keep their step's result for the same request; a fresh
// object takes the stored remesh quality as the quality of the stored remesh.
TEST_F(MergeSettingsTest, StoredSettingsKeepTheirResults) {
    // The files have to exist, or the steps would count as missing whatever the settings say.
    WriteSteps({0, 1, 2});
    {
        Merge merge(directory);
        merge.lastStep = 2;
        merge.remesh.quality = Quality::High;
        merge.remesh.depth = 8;
        merge.simplify.method = Method::FlowQuads;
        merge.simplify.faceCount = 500;
        for (std::int32_t step = 0; step <= 2; ++step) {
            merge.meshes[step] = MeshDescription(step, 5);
        }
        merge.SaveSettings();
    }
    Merge merge(directory);
    EXPECT_EQ(merge.remeshQuality, Quality::High);
    EXPECT_EQ(merge.RemeshProgressTotal(Quality::High), 0);
    EXPECT_EQ(merge.SimplifyProgressTotal(merge.simplify), 0);
    // The totals alone prove little, since both functions also return 0 when they drop a result.
    // That the files are still there shows that the results were kept.
    EXPECT_TRUE(StepExists(1) && StepExists(2));
    EXPECT_EQ(merge.LastStep(), 2);

    Merge unset(root / "Elsewhere");
    EXPECT_EQ(unset.remeshQuality, Quality::Medium);
}

// A settings file that is broken, half written or made to hurt gives the defaults: nothing of it
// is kept, so the next merge recomputes everything, and nothing that reads the state fails.
TEST_F(MergeSettingsTest, BrokenSettingsFilesGiveTheDefaults) {
    // The cases below are mostly this text with one edit, so each failure has one cause. The
    // lengths given to replace must match the text they cut out: "lastStep":0 has 12 characters
    // with its quotes.
    const std::string valid =
        R"({"lastStep":0,"meshes":[[0,{"name":"Combined","normals":0,"positions":3,"quads":0,"size":1,"triangles":1,"uvs":0}]],)"
        R"("remesh":null,"scans":[{"filename":"a.ply"}],"simplify":null,"simplifyInputStep":-1,"voxelSize":0})";
    struct Case {
        const char* name;
        std::string text;
    };
    // The two huge numbers are 2^40 and 2^32. Cut down to 32 bits both would become 0, and the
    // huge last step would then pass as the valid step 0, so the range has to be checked before
    // the value is narrowed.
    const std::vector<Case> cases{
        {"truncated", valid.substr(0, valid.size() / 2)},
        {"garbage", "\x01\xff not json"},
        {"an array", "[1, 2]"},
        {"no voxel size", R"({"lastStep":0,"meshes":[],"scans":[{"filename":"a.ply"}],"simplifyInputStep":-1})"},
        {"a negative mesh step", std::string(valid).replace(valid.find("[[0,"), 4, "[[-5,")},
        {"a mesh step beyond the last", std::string(valid).replace(valid.find("[[0,"), 4, "[[9,")},
        {"a huge last step", std::string(valid).replace(valid.find("\"lastStep\":0"), 12, "\"lastStep\":1099511627776")},
        {"a last step beyond textured", std::string(valid).replace(valid.find("\"lastStep\":0"), 12, "\"lastStep\":4")},
        {"a simplify input that is no input",
         std::string(valid).replace(valid.find("\"simplifyInputStep\":-1"), 22, "\"simplifyInputStep\":3")},
        {"a short rotation", std::string(valid).replace(valid.find("{\"filename\""), 1, "{\"rotation\":[1,2],")},
        {"an unknown simplify method", std::string(valid).replace(valid.find("\"simplify\":null"), 15,
                                                                  "\"simplify\":{\"method\":\"Shrink\"}")},
        {"a mesh count beyond 32 bits",
         std::string(valid).replace(valid.find("\"triangles\":1"), 13, "\"triangles\":4294967296")},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        WriteFileBytes(directory + "/Settings.json", entry.text);
        // Written anew for each case, because CombineProgressTotal below deletes the file.
        WriteSteps({0});
        Merge merge(directory);
        // The flag is set for a broken file too, so it does not tell whether the file held usable
        // settings.
        EXPECT_TRUE(merge.settingsLoaded);
        EXPECT_EQ(merge.lastStep, -1);
        EXPECT_EQ(merge.simplifyInputStep, -1);
        EXPECT_EQ(merge.voxelSize, 0.0f);
        EXPECT_TRUE(merge.scans.empty());
        EXPECT_TRUE(merge.meshes.empty());
        const auto descriptor = merge.Descriptor();
        EXPECT_EQ(descriptor.scans, 0U);
        EXPECT_TRUE(descriptor.meshes.empty());
        // The field lastStep is the stored number, while LastStep() looks for a mesh that can be
        // used and throws when there is none.
        EXPECT_EQ(ThrownMessage([&] { merge.LastStep(); }), "The merge mesh does not exist.");
        Merge::Scan scan;
        scan.filename = "a.ply";
        // The request names the same file as the stored text, so a merge that had kept the old
        // scans would return 0. The 2 stands for one scan and one more step.
        EXPECT_EQ(merge.CombineProgressTotal({scan}), 2);
        EXPECT_FALSE(StepExists(0));
    }
}

// A named pipe, a socket, a device or a link at the settings file is no settings file: it gives
// the defaults as a broken one does, named in the warning before anything opens it (the link leads
// to settings that would keep the combined mesh), and the next save leaves a file in its place.
TEST_F(MergeSettingsTest, WhatIsNoFileAtTheSettingsIsNamedAndGivesTheDefaults) {
    // These settings are valid and describe a combined mesh, so following the link would give a
    // lastStep of 0 instead of -1.
    const std::string outside = root / "Outside.json";
    WriteFileBytes(outside, R"({"lastStep":0,"meshes":[[0,{"name":"Combined","normals":0,"positions":3,"quads":0,)"
                            R"("size":1,"triangles":1,"uvs":0}]],"remesh":null,"scans":[{"filename":"a.ply"}],)"
                            R"("simplify":null,"simplifyInputStep":-1,"voxelSize":0})");
    const std::string settings = directory + "/Settings.json";
    const auto strangers = NotFiles(root.Path().string(), [&](const std::string&) { return outside; });
    for (const auto& stranger : strangers) {
        SCOPED_TRACE("a " + stranger.name);
        WriteSteps({0});
        ASSERT_NO_FATAL_FAILURE(stranger.put(settings));
        const LogCapture log;
        const PathFaultsScope faults;
        // Recording has to start before the Merge is made, because its constructor reads the
        // settings.
        PathFaults::RecordSpecialOpenings(directory);
        Merge merge(directory);
        EXPECT_EQ(merge.lastStep, -1);
        EXPECT_TRUE(merge.scans.empty());
        EXPECT_TRUE(merge.meshes.empty());
        EXPECT_EQ(PathFaults::TakeSpecialOpenings(), "") << "opened before it was named";
        // ElementsAre with one matcher also demands that there is exactly one such warning, so a
        // repeated one fails the test.
        EXPECT_THAT(log.Containing(google::GLOG_WARNING, settings),
                    ::testing::ElementsAre(::testing::AllOf(::testing::HasSubstr(stranger.words),
                                                            ::testing::HasSubstr("so the merge starts anew"))))
            << "one warning names the file";
        merge.SaveSettings();
        // symlink_status does not follow links. A save that wrote through the link would leave the
        // link in place and fail here, where fs::status would report the regular file it leads to.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(settings)));
        EXPECT_EQ(Merge(directory).lastStep, -1);
    }
}

TEST_F(MergeSettingsTest, MissingDirectoryGivesAnEmptyMergeAndWritesNothing) {
    Merge merge(root / "Missing");
    EXPECT_EQ(merge.lastStep, -1);
    const auto descriptor = merge.Descriptor();
    EXPECT_EQ(descriptor.scans, 0U);
    EXPECT_EQ(descriptor.textures, 0U);
    EXPECT_EQ(descriptor.maxSimplifyCount, 0U);
    EXPECT_TRUE(descriptor.meshes.empty());
    EXPECT_EQ(ThrownMessage([&] { merge.LastStep(); }), "The merge mesh does not exist.");
    // Saving into a missing directory neither throws nor creates it, so merely looking at a merge
    // leaves no trace on disk.
    merge.SaveSettings();
    EXPECT_FALSE(fs::exists(root / "Missing"));
}

// Which stored results each progress-total function keeps, deletes and announces.
TEST_F(MergeSettingsTest, ProgressTotalsInvalidateWhatChanged) {
    // Three scans with 1 + 0 + 2 = 3 textures; the totals expected below follow from these counts.
    const std::vector<Merge::Scan> stored{ScanWithTextures("a", 1), ScanWithTextures("b", 0),
                                          ScanWithTextures("c", 2)};
    auto changedCamera = stored;
    changedCamera[2].textures[1].camera.distortion = {0.1};
    auto moved = stored;
    // Scans are compared exactly, so even a change this small must count as a different scan.
    moved[1].rotation[2] = 1e-12;

    const auto prepared = [&] {
        WriteSteps({0, 1, 2, 3});
        Merge merge(directory);
        merge.scans = stored;
        merge.lastStep = 3;
        merge.remesh.quality = Quality::Low;
        // A merge loaded from disk takes remeshQuality from the stored settings. Here the fields
        // are filled by hand, so both have to be set, or the request for Low would not match.
        merge.remeshQuality = Quality::Low;
        merge.simplify.faceCount = 10;
        for (std::int32_t step = 0; step <= 3; ++step) {
            merge.meshes[step] = MeshDescription(step, 5);
        }
        return merge;
    };
    // Compares the whole list of files present, so a file that should have been deleted fails the
    // check as much as one that is missing.
    const auto kept = [&](std::initializer_list<std::int32_t> steps) {
        std::vector<std::int32_t> present;
        for (std::int32_t step = 0; step <= 3; ++step) {
            if (StepExists(step)) {
                present.push_back(step);
            }
        }
        return present == std::vector<std::int32_t>(steps);
    };

    {
        auto merge = prepared();
        EXPECT_EQ(merge.CombineProgressTotal(stored), 0);
        EXPECT_EQ(merge.RemeshProgressTotal(Quality::Low), 0);
        EXPECT_EQ(merge.SimplifyProgressTotal(merge.simplify), 0);
        EXPECT_EQ(merge.TexturizeProgressTotal(), 0);
        EXPECT_TRUE(kept({0, 1, 2, 3}));
    }
    for (const auto& changed : {changedCamera, moved, std::vector<Merge::Scan>(stored.begin(), stored.end() - 1)}) {
        auto merge = prepared();
        // Combining counts one step per scan and one more: 4 for the first two changes and 3 when
        // the last scan is left out.
        EXPECT_EQ(merge.CombineProgressTotal(changed), static_cast<std::int32_t>(changed.size()) + 1);
        EXPECT_TRUE(kept({}));
        EXPECT_TRUE(merge.meshes.empty());
        EXPECT_FALSE(merge.remesh.quality || merge.simplify.faceCount);
        // Asking for the total already stores the new scans, unlike the remesh and simplify totals
        // below, which leave the stored settings as they are.
        EXPECT_EQ(merge.scans, changed);
        // Everything after a new combine is recomputed, whatever was asked before.
        EXPECT_EQ(merge.SimplifyProgressTotal({}), 0);
        // The last variant has one texture left, so it gives 23 + 1 = 24, and the other two give
        // 26.
        EXPECT_EQ(merge.TexturizeProgressTotal(), 23 + static_cast<std::int32_t>(merge.Descriptor().textures));
    }
    {
        auto merge = prepared();
        // The scans are unchanged here, yet without the combined mesh nothing after it can be
        // kept, and the total is again 3 + 1 = 4.
        fs::remove(directory + "/Combined.ply");
        EXPECT_EQ(merge.CombineProgressTotal(stored), 4);
        EXPECT_TRUE(kept({}));
    }
    {
        auto merge = prepared();
        // The 0 does not mean that the remesh is kept: the stored one was made at Low, so steps 1
        // to 3 are deleted and just the combined mesh stays.
        EXPECT_EQ(merge.RemeshProgressTotal(Quality::High), 0);
        EXPECT_TRUE(kept({0}));
        EXPECT_FALSE(merge.simplify.faceCount);
        // The stored quality is still Low, because the total drops the results without writing the
        // request into the settings.
        EXPECT_EQ(merge.remesh.quality, Quality::Low);
        EXPECT_EQ(merge.meshes.size(), 1U);
    }
    {
        auto merge = prepared();
        Sorn::Settings::Merge::Simplify other;
        other.faceCount = 11;
        EXPECT_EQ(merge.SimplifyProgressTotal(other), 0);
        // A face count of 11 instead of 10 drops the simplified mesh and the textured one made
        // from it; the remeshed one does not depend on it and stays.
        EXPECT_TRUE(kept({0, 1}));
        EXPECT_EQ(merge.simplify.faceCount, 10);
    }
    {
        auto merge = prepared();
        fs::remove(directory + "/Textured.ply");
        // The scans are still the stored ones with 3 textures, hence 23 + 3 = 26. The description
        // of step 3 goes too, though its file was already gone.
        EXPECT_EQ(merge.TexturizeProgressTotal(), 26);
        EXPECT_TRUE(kept({0, 1, 2}));
        EXPECT_EQ(merge.meshes.count(3), 0U);
    }
}

// A mesh counts when its file exists and the settings describe it: a file without a description
// is what a step interrupted after writing it left, made for settings that were never stored.
TEST_F(MergeSettingsTest, LastStepIsTheHighestDescribedStepWhoseFileExists) {
    // Step 2 will have a description but no file, and step 3 a file but no description, so neither
    // counts and the highest usable step is 1.
    WriteSteps({0, 1, 3});
    Merge merge(directory);
    for (std::int32_t step = 0; step <= 2; ++step) {
        merge.meshes[step] = MeshDescription(step, 5);
    }
    merge.lastStep = 3;
    EXPECT_EQ(merge.LastStep(), 1);
    // This merge has no scans and so no textures, which leaves the fixed 23. The call also deletes
    // the mesh left at step 3.
    EXPECT_EQ(merge.TexturizeProgressTotal(), 23);
    EXPECT_FALSE(StepExists(3));
    // The stored lastStep is an upper limit: step 1 is still described and on disk, but it no
    // longer counts.
    merge.lastStep = 0;
    EXPECT_EQ(merge.LastStep(), 0);
    merge.lastStep = -1;
    EXPECT_EQ(ThrownMessage([&] { merge.LastStep(); }), "The merge mesh does not exist.");
}

// A step's mesh that is no file, or a link, is taken for missing and made again, as a missing one
// is; what stands there is named in a warning before anything opens it.
TEST_F(MergeSettingsTest, AStepMeshThatIsNoFileIsNamedAndTakenForMissing) {
    const std::string outside = root / "Outside.ply";
    WriteFileBytes(outside, "ply");
    const std::string remeshed = directory + "/" + Sorn::MeshName(1) + ".ply";
    for (const auto& stranger : NotFiles(root.Path().string(), [&](const std::string&) { return outside; })) {
        SCOPED_TRACE("a " + stranger.name);
        {
            Merge merge(directory);
            merge.lastStep = 1;
            // Both steps are described and saved first, so what stands at the file of step 1 is
            // the sole reason for that step to be passed over.
            merge.meshes[0] = MeshDescription(0, 5);
            merge.meshes[1] = MeshDescription(1, 5);
            merge.SaveSettings();
        }
        // A pipe left by the row before would hold the writing of the step.
        fs::remove(remeshed);
        WriteSteps({0, 1});
        ASSERT_NO_FATAL_FAILURE(stranger.put(remeshed));
        const LogCapture log;
        const PathFaultsScope faults;
        PathFaults::RecordSpecialOpenings(directory);
        const Merge merge(directory);
        // Step 1 is taken for missing, and the search goes on down to the combined mesh instead of
        // failing.
        EXPECT_EQ(merge.LastStep(), 0);
        EXPECT_EQ(PathFaults::TakeSpecialOpenings(), "") << "opened before it was named";
        EXPECT_THAT(log.Containing(google::GLOG_WARNING, remeshed),
                    ::testing::ElementsAre(::testing::AllOf(::testing::HasSubstr(remeshed + stranger.words),
                                                            ::testing::HasSubstr("so it is made again"))));
    }
}

TEST_F(MergeSettingsTest, MaxSimplifyCountComesFromTheLastTriangleOnlyInput) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::int32_t, std::uint32_t>> meshes;  // step, triangles
        std::int32_t lastStep;
        std::uint32_t expected;
        std::size_t listed;
    };
    // The count comes from the remeshed mesh if there is one, otherwise from the combined one, and
    // is capped at 1000000. In the last case the simplified mesh is listed but passed over, so the
    // 20 triangles of step 0 count and not its 10.
    const std::vector<Case> cases{
        {"nothing", {}, -1, 0, 0},
        {"a large combined mesh is capped", {{0, 2500000}}, 0, 1000000, 1},
        {"the remeshed mesh wins", {{0, 2500000}, {1, 300000}}, 1, 300000, 2},
        {"steps beyond the last are neither listed nor used", {{0, 2500000}, {1, 300000}}, 0, 1000000, 1},
        {"a simplified mesh is no input", {{0, 20}, {2, 10}}, 2, 20, 2},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // This test writes no step files, so the descriptor must work from the descriptions and
        // lastStep alone.
        Merge merge(directory);
        merge.lastStep = entry.lastStep;
        for (const auto& [step, triangles] : entry.meshes) {
            merge.meshes[step] = MeshDescription(step, triangles);
        }
        const auto descriptor = merge.Descriptor();
        EXPECT_EQ(descriptor.maxSimplifyCount, entry.expected);
        EXPECT_EQ(descriptor.meshes.size(), entry.listed);
    }
    Merge quads(directory);
    quads.lastStep = 1;
    quads.meshes[0] = MeshDescription(0, 2500000);
    // Seven quads are enough to rule out step 1, so the combined mesh of 2500000 triangles is used
    // and capped.
    quads.meshes[1] = MeshDescription(1, 300000, 7);
    EXPECT_EQ(quads.Descriptor().maxSimplifyCount, 1000000U) << "a remeshed mesh with quads is passed over";
}

TEST(MergeScanJsonTest, DefaultRecordIsNullAndReadsBack) {
    json value = Merge::Scan();
    EXPECT_TRUE(value.is_null());
    // The scan starts out filled, so reading null has to reset each field and not just leave the
    // object as it was.
    Merge::Scan scan = ScanWithTextures("a", 2);
    json(nullptr).get_to(scan);
    EXPECT_EQ(scan, Merge::Scan());
    scan = ScanWithTextures("b", 2);
    scan.rotation = {0.1, -0.2, 0.3};
    EXPECT_EQ(json(scan).get<Merge::Scan>(), scan);
}

TEST(MergeScanJsonTest, HostileRecordsAreRefused) {
    // Each text is valid JSON, so the exception has to come from the conversion to a scan. In the
    // last one, 1e20 is far beyond what a 32-bit integer can hold.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"a file name that is a number", R"({"filename":5})"},
        {"a rotation of two numbers", R"({"rotation":[1,2]})"},
        {"a translation that is no number", R"({"translation":[1,"x",3]})"},
        {"textures that are an object", R"({"textures":{"filename":"a"}})"},
        {"a camera of huge resolution", R"({"textures":[{"camera":{"resolution":[1e20,1]}}]})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(json::parse(text).get<Merge::Scan>(), json::exception);
    }
}

// From one quality to the next the factor shrinks by the square root of two: 1/256, about 1/362,
// 1/512, about 1/724 and 1/1024. Low and High have no short exact form, so they are widened to
// double and compared with the digits of the float itself.
TEST(MergeWidthMultiplierTest, QualitiesHaveTheirFactorsAndOthersAreRefused) {
    EXPECT_EQ(Merge::WidthMultiplier(Quality::VeryLow), 1.0f / 256);
    EXPECT_EQ(Merge::WidthMultiplier(Quality::Medium), 0.001953125f);
    EXPECT_EQ(Merge::WidthMultiplier(Quality::VeryHigh), 1.0f / 1024);
    EXPECT_EQ(static_cast<double>(Merge::WidthMultiplier(Quality::Low)), 0.0027621358167380095);
    EXPECT_EQ(static_cast<double>(Merge::WidthMultiplier(Quality::High)), 0.0013810679083690047);
    // The casts make values on both sides of the known qualities, which must be refused rather
    // than used to look up a factor.
    EXPECT_EQ(ThrownMessage([] { Merge::WidthMultiplier(static_cast<Quality>(5)); }), "Unknown quality setting.");
    EXPECT_EQ(ThrownMessage([] { Merge::WidthMultiplier(static_cast<Quality>(-1)); }), "Unknown quality setting.");
    EXPECT_THROW(Sorn::MeshName(4), std::out_of_range);
}

} // namespace
} // namespace Kor::Testing
