/*
 * Exercises the folder in which a heat map keeps its settings, source mesh and distances, and when
 * those files are reused or rebuilt. The fixture writes two parallel flat grids 0.05 apart, so
 * freshly computed distances are known in advance. Most tests fill the folder through Create() and
 * Distances(), replace or damage a file, and construct the heat map again with the same or changed
 * scans. Planted values that no computation gives, or the files' modification times, then tell
 * reuse from recomputation. A HeatMap constructed from the folder alone takes its scans from the
 * stored settings.
 */
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Kor/Core/Json.h"
#include "Kor/Core/VectorIO.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/Operations/HeatMap.h"
#include "Support/LogCapture.h"
#include "Support/NonRegularFiles.h"
#include "Support/PathFaults.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {
namespace {

using Geometry::AnyMesh;
using Testing::LogCapture;
using Testing::PathFaults;
using Testing::PathFaultsScope;
using Testing::ReadFileBytes;
using Testing::ThrownMessage;
using Testing::WriteFileBytes;

// A flat square grid of n x n cells of half a unit from (first, first) at height z: its edges are
// short enough that the source mesh is not split.
AnyMesh Square(float z, float first, std::uint32_t n) {
    AnyMesh mesh;
    // The bounds are inclusive because n cells need n + 1 vertices along a side. The grid of 4
    // cells therefore has 25 vertices, the count that the tests below expect.
    for (std::uint32_t y = 0; y <= n; ++y) {
        for (std::uint32_t x = 0; x <= n; ++x) {
            mesh.positions.push_back({first + 0.5f * static_cast<float>(x), first + 0.5f * static_cast<float>(y), z});
        }
    }
    // Vertices are stored row by row, so with n = 4 the vertex at x = 1, y = 2 has the index 2 * 5
    // + 1 = 11.
    const auto at = [n](std::uint32_t x, std::uint32_t y) { return y * (n + 1) + x; };
    for (std::uint32_t y = 0; y < n; ++y) {
        for (std::uint32_t x = 0; x < n; ++x) {
            // The two triangles of a cell share the diagonal from (x, y) to (x + 1, y + 1) and run
            // the same way round, so the whole square faces one side.
            mesh.triangles.push_back({at(x, y), at(x + 1, y), at(x + 1, y + 1)});
            mesh.triangles.push_back({at(x, y), at(x + 1, y + 1), at(x, y + 1)});
        }
    }
    return mesh;
}

class HeatMapFolderTest : public ::testing::Test {
protected:
    HeatMapFolderTest() {
        // The target reaches well beyond the source, so that every source vertex lies over it, and
        // the source lies so close that its nearest sample is always within the plane limit.
        Geometry::Asset::WritePLY(directory / "low.ply", Square(0.0f, -2.0f, 12));
        // This grid spans 0 to 2 in x and y, while the one above spans -2 to 4, which leaves a
        // margin of 2 on all sides.
        Geometry::Asset::WritePLY(directory / "high.ply", Square(0.05f, 0.0f, 4));
    }

    HeatMap::Scan ScanOf(const std::string& name, double z = 0.0) const {
        HeatMap::Scan scan;
        scan.filename = directory / name;
        scan.translation = {0, 0, z};
        return scan;
    }
    // Calling this again on a filled folder passes the same scans, which is the case in which the
    // cached files may be reused. Only the outlier distance can differ.
    HeatMap Create(float outlier = 0.0f) const {
        return HeatMap(folder, {ScanOf("high.ply")}, {ScanOf("low.ply")}, outlier);
    }
    fs::file_time_type Time(const std::string& path) const { return fs::last_write_time(path); }

    Testing::TemporaryDirectory directory;
    std::string folder = directory / "HeatMap";
};

TEST_F(HeatMapFolderTest, SettingsAreWrittenSortedAndSparse) {
    HeatMap::Scan identity = ScanOf("high.ply");
    HeatMap::Scan moved = ScanOf("low.ply", 2.5);
    moved.rotation = {0, 0.5, 0};
    // Covers three rules at once: a negative outlier distance becomes 0 and is absent from the
    // file, a default scan is written as null so that it keeps its place in the list, and a scan
    // without a transform is written with its filename alone.
    HeatMap heatMap(folder, {identity}, {moved, HeatMap::Scan()}, -5.0f);
    EXPECT_EQ(heatMap.OutlierDistance(), 0.0f);
    const std::string expected = "{\n"
                                 "    \"sources\": [\n"
                                 "        {\n"
                                 "            \"filename\": \"" + identity.filename + "\"\n"
                                 "        }\n"
                                 "    ],\n"
                                 "    \"targets\": [\n"
                                 "        {\n"
                                 "            \"filename\": \"" + moved.filename + "\",\n"
                                 "            \"rotation\": [\n"
                                 "                0.0,\n"
                                 "                0.5,\n"
                                 "                0.0\n"
                                 "            ],\n"
                                 "            \"translation\": [\n"
                                 "                0.0,\n"
                                 "                0.0,\n"
                                 "                2.5\n"
                                 "            ]\n"
                                 "        },\n"
                                 "        null\n"
                                 "    ]\n"
                                 "}";
    std::string written = ReadFileBytes(heatMap.SettingsFilename());
    // Newlines at the end of the file are left out of the comparison.
    while (!written.empty() && written.back() == '\n') {
        written.pop_back();
    }
    EXPECT_EQ(written, expected);

    const HeatMap reopened(folder);
    EXPECT_EQ(reopened.Sources(), heatMap.Sources());
    EXPECT_EQ(reopened.Targets(), heatMap.Targets());
    // The temporary is constructed just for its effect on the folder: it stores the new outlier
    // distance, which the next line reads back through a separate object.
    HeatMap(folder, {identity}, {moved}, 1.5f);
    EXPECT_EQ(HeatMap(folder).OutlierDistance(), 1.5f);
}

TEST_F(HeatMapFolderTest, DistancesAreCachedAndOnlyAListChangeRecomputesThem) {
    {
        HeatMap heatMap = Create();
        const auto& distances = heatMap.Distances();
        ASSERT_EQ(distances.size(), 25u);
        for (const float d : distances) {
            EXPECT_NEAR(d, 0.05f, 1e-5f);
        }
        EXPECT_EQ(heatMap.Descriptor().count, 25u);
    }
    // Values no computation gives: only a reuse of the file returns them.
    WriteVector(folder + "/Distances.bin", std::vector<float>(25, 7.0f));
    const auto sourceTime = Time(folder + "/Source.ply");
    const auto distancesTime = Time(folder + "/Distances.bin");

    // Only the outlier distance differs from the stored settings, so both cached files must stay.
    // The statistics are still made anew: all 25 planted values of 7 lie beyond 0.1, which leaves
    // a count of 0.
    HeatMap again = Create(0.1f);
    EXPECT_EQ(again.Distances(), std::vector<float>(25, 7.0f));
    EXPECT_EQ(again.Descriptor().count, 0u) << "every distance lies beyond the outlier distance";
    EXPECT_EQ(again.Descriptor().outlierDistance, 0.1f);
    // The unchanged times show that the files were not even rewritten with the same content.
    EXPECT_EQ(Time(again.SourceFilename()), sourceTime);
    EXPECT_EQ(Time(again.DistancesFilename()), distancesTime);

    struct Change {
        std::string name;
        std::vector<HeatMap::Scan> sources;
        std::vector<HeatMap::Scan> targets;
        bool sourceKept;
    };
    // Each case is compared with the settings that the case before it left in the folder, so their
    // order matters. The second keeps the target of the first and moves the source; the third
    // keeps that source and appends another.
    const std::vector<Change> changes = {
        {"another target", {ScanOf("high.ply")}, {ScanOf("low.ply", 0.05)}, true},
        {"a moved source", {ScanOf("high.ply", 0.5)}, {ScanOf("low.ply", 0.05)}, false},
        {"a longer source list", {ScanOf("high.ply", 0.5), ScanOf("low.ply", 9)}, {ScanOf("low.ply", 0.05)}, false},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        // The planted list has the length of the current source mesh, so a wrong length cannot be
        // the reason it is dropped. Source() also makes sure that there is a mesh file whose fate
        // can be checked.
        WriteVector(folder + "/Distances.bin", std::vector<float>(HeatMap(folder).Source().positions.size(), 7.0f));
        HeatMap changed(folder, change.sources, change.targets, 0.0f);
        // Checked before Distances() is called, since that call writes the file again: the
        // constructor itself must drop what the new lists make stale. The source mesh depends on
        // the sources alone and survives a change of targets.
        EXPECT_FALSE(fs::exists(changed.DistancesFilename()));
        EXPECT_EQ(fs::exists(changed.SourceFilename()), change.sourceKept);
        for (const float d : changed.Distances()) {
            EXPECT_NE(d, 7.0f);
        }
    }
}

TEST_F(HeatMapFolderTest, AnUnusableCacheIsRebuiltNeverUsed) {
    struct Damage {
        std::string name;
        std::function<void(const HeatMap&)> apply;
    };
    const std::vector<Damage> damages = {
        {"truncated distances",
         [](const HeatMap& h) {
             // Dropping 3 bytes leaves the last float incomplete.
             auto bytes = ReadFileBytes(h.DistancesFilename());
             WriteFileBytes(h.DistancesFilename(), bytes.substr(0, bytes.size() - 3));
         }},
        {"distances of another mesh", [](const HeatMap& h) { WriteVector(h.DistancesFilename(), std::vector<float>(5, 7.0f)); }},
        {"empty distances", [](const HeatMap& h) { WriteFileBytes(h.DistancesFilename(), ""); }},
        {"garbage source", [](const HeatMap& h) { WriteFileBytes(h.SourceFilename(), "ply\nformat nonsense\n"); }},
        {"garbage settings",
         [](const HeatMap& h) {
             // The planted distances have the right length, so they would pass for a usable cache.
             // If damaged settings still let them through, the values of 7 would show up below;
             // the same holds for the next two cases.
             WriteVector(h.DistancesFilename(), std::vector<float>(25, 7.0f));
             WriteFileBytes(h.SettingsFilename(), "{\"sources\": [{\"filename\": 3}");
         }},
        {"settings of the wrong kind",
         [](const HeatMap& h) {
             WriteVector(h.DistancesFilename(), std::vector<float>(25, 7.0f));
             // This parses as JSON, but sources is an object where the written form has a list.
             WriteFileBytes(h.SettingsFilename(), "{\"sources\": {\"filename\": \"x\"}}");
         }},
        {"a rotation out of range",
         [](const HeatMap& h) {
             WriteVector(h.DistancesFilename(), std::vector<float>(25, 7.0f));
             // The number 1e999 is beyond the range of a double, so the text is well formed but
             // the value cannot be held.
             WriteFileBytes(h.SettingsFilename(), "{\"sources\": [{\"rotation\": [1e999, 0, 0]}]}");
         }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        // Starts each case from an empty place, so the damage of one case cannot reach the next.
        // The folder is then filled, damaged and opened again with the scans it was made from.
        fs::remove_all(folder);
        Create().Distances();
        damage.apply(HeatMap(folder));
        HeatMap heatMap = Create();
        const auto& distances = heatMap.Distances();
        ASSERT_EQ(distances.size(), heatMap.Source().positions.size());
        ASSERT_EQ(distances.size(), 25u);
        for (const float d : distances) {
            EXPECT_NEAR(d, 0.05f, 1e-5f);
        }
        std::vector<float> stored;
        // Reads the file as well as the returned values, so that a rebuild which left the damaged
        // file in place would be noticed.
        ReadVector(heatMap.DistancesFilename(), stored);
        EXPECT_EQ(stored, distances);
        EXPECT_EQ(heatMap.SetColors(std::nullopt).colors.size(), heatMap.Source().positions.size());
    }
}

// A named pipe, a socket, a device or a link in place of a cached result is no cache: taken for
// missing, it was rebuilt with no word of what stood there. Each is named in the rebuild's
// warning before anything opens it, nothing behind a link is read (the linked files are those of
// a heat map of other scans, whose distances differ), and the rebuild leaves a file in its place.
TEST_F(HeatMapFolderTest, WhatIsNoFileInTheCacheIsNamedAndRebuilt) {
    const std::string other = directory / "Other";
    // Its source is raised by 1, so its distances are about 1.05 instead of 0.05, and values read
    // through a link would fail the check below.
    HeatMap(other, {ScanOf("high.ply", 1.0)}, {ScanOf("low.ply")}, 0.0f).Distances();
    // The callback gives the file that a link should lead to: the one of the same name in the
    // other heat map, hence a well-formed file of the right kind.
    const auto strangers = Testing::NotFiles(directory.Path().string(), [&](const std::string& path) {
        return other + "/" + fs::path(path).filename().string();
    });
    for (const std::string file : {"Settings.json", "Source.ply", "Distances.bin"}) {
        for (const auto& stranger : strangers) {
            SCOPED_TRACE("a " + stranger.name + " at " + file);
            fs::remove_all(folder);
            Create().Distances();
            const std::string path = folder + "/" + file;
            // A fatal failure inside put would only return from put; the macro ends the test here
            // as well, rather than going on with nothing planted.
            ASSERT_NO_FATAL_FAILURE(stranger.put(path));
            // The capture and the recording begin after the folder is filled and the stranger is
            // in place, so they cover just the reopening and the rebuild.
            const LogCapture log;
            const PathFaultsScope faults;
            PathFaults::RecordSpecialOpenings(folder);
            HeatMap heatMap = Create();
            const auto& distances = heatMap.Distances();
            ASSERT_EQ(distances.size(), 25u);
            for (const float d : distances) {
                EXPECT_NEAR(d, 0.05f, 1e-5f);
            }
            EXPECT_EQ(PathFaults::TakeSpecialOpenings(), "") << "opened before it was named";
            // ElementsAre with a single matcher asks for exactly one warning with this path, so a
            // repeated warning fails just as a missing one does.
            EXPECT_THAT(log.Containing(google::GLOG_WARNING, path),
                        ::testing::ElementsAre(::testing::HasSubstr(stranger.words)))
                << "one warning names the file";
            // symlink_status does not follow links. The plain status would report the file behind
            // a link and accept a link that was still there.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << "the rebuild leaves a file in its place";
        }
    }
}

TEST_F(HeatMapFolderTest, RefusalsNameWhatIsMissing) {
    EXPECT_EQ(ThrownMessage([&] { HeatMap(folder, {}, {ScanOf("low.ply")}, 0.0f); }),
              "Cannot create heat map.  There are no source scans.");
    EXPECT_EQ(ThrownMessage([&] { HeatMap(folder, {ScanOf("low.ply")}, {}, 0.0f); }),
              "Cannot create heat map.  There are no target scans.");
    // Both refusals come before the settings are written, so a failed construction leaves no
    // settings that a later opening could take up.
    EXPECT_FALSE(fs::exists(folder + "/Settings.json"));
    // Opening a folder without settings is allowed and gives a heat map without scans. The refusal
    // comes only when distances are asked for, and by then the empty source mesh has been written.
    HeatMap empty(folder);
    EXPECT_EQ(ThrownMessage([&] { empty.Distances(); }), "Cannot create heat map.  The source mesh is empty.");
    EXPECT_TRUE(fs::exists(empty.SourceFilename()));
}

} // namespace
} // namespace Kor::Sorn
