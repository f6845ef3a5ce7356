/*
 * Checks how a Workspace turns its root folder and numbers into paths, and how it picks, lists and
 * removes numbered project and test scan folders on a real disk. The path checks compare strings
 * alone, while the disk checks build a fresh temporary root, add entries that are easy to mistake
 * for numbered folders, and compare the numbers, names or error messages that come back. Where
 * links are involved, a snapshot of a folder outside the projects and test scans is taken after
 * the setup and compared at the end, so that a step which followed a link and changed something
 * there is caught. ThrownMessage gives "no exception" when a step throws nothing, which lets
 * success and failure be compared in the same way.
 */
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;
using Kor::Testing::ReadExactTree;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::ThrownMessage;
using Kor::Testing::WriteFileBytes;

namespace Kor::Sorn {
namespace {

TEST(WorkspacePathsTest, JoinsTheRootAndFixedNamesWithSlashes) {
    const Workspace workspace("/w");
    // Each pair holds the path as built and the text expected. The last rows fix that the parts
    // are joined as they come: a negative index gives "Project--2", and a root that ends in a
    // slash keeps it, so "data/ws/" gives "data/ws//Logs".
    const std::pair<std::string, std::string> cases[] = {
        {workspace.WorkspaceDirectory(), "/w"},
        {workspace.CalibrationDirectory(), "/w/Calibration"},
        {workspace.CalibrationCardFilename(), "/w/Calibration/Cards.json"},
        {workspace.CameraCalibrationDirectory(), "/w/Calibration/Cameras"},
        {workspace.CameraCalibrationFilename(), "/w/Calibration/Cameras/Cameras.json"},
        {workspace.TurntableCalibrationDirectory(), "/w/Calibration/Turntable"},
        {workspace.TurntableCalibrationFilename(), "/w/Calibration/Turntable/Turntable.json"},
        {workspace.LogsDirectory(), "/w/Logs"},
        {workspace.LogImagesDirectory(), "/w/Logs/Images"},
        {workspace.LogProfileDirectory(), "/w/Logs/Profile"},
        {workspace.ProjectsDirectory(), "/w/Projects"},
        {workspace.ProjectDirectory(3), "/w/Projects/Project-3"},
        {workspace.ProjectFilename(3), "/w/Projects/Project-3/Project-3.json"},
        {workspace.ScansDirectory(3), "/w/Projects/Project-3/Scans"},
        {workspace.ScanDirectory(3, 12), "/w/Projects/Project-3/Scans/Scan-12"},
        {workspace.ScanFilename(3, 12), "/w/Projects/Project-3/Scans/Scan-12/Scan-12.ply"},
        {workspace.ScanParametersFilename(3, 12), "/w/Projects/Project-3/Scans/Scan-12/Scan-12.json"},
        {workspace.ScanTextureDirectory(3, 12), "/w/Projects/Project-3/Scans/Scan-12/Textures"},
        {workspace.ScanTextureFilename(3, 12, 0), "/w/Projects/Project-3/Scans/Scan-12/Textures/Texture-0.png"},
        {workspace.SettingsDirectory(), "/w/Settings"},
        {workspace.ScannerSettingsFilename(), "/w/Settings/Scanner.json"},
        {workspace.TemporaryDirectory(), "/w/Temporary"},
        {workspace.TemporaryCalibrationDirectory(), "/w/Temporary/Calibration"},
        {workspace.TemporaryCameraCalibrationDirectory(), "/w/Temporary/Calibration/Cameras"},
        {workspace.TemporaryTurntableCalibrationDirectory(), "/w/Temporary/Calibration/Turntable"},
        {workspace.TemporaryScanDirectory(), "/w/Temporary/Scan"},
        {workspace.TemporaryProjectDirectory(3), "/w/Temporary/Project-3"},
        {workspace.ProjectMergeDirectory(3), "/w/Temporary/Project-3/Merge"},
        {workspace.TestScansDirectory(), "/w/TestScans"},
        {workspace.TestScanFilename(5), "/w/TestScans/Scan-5/Scan-5.ply"},
        {Workspace::ProjectName(-2), "Project--2"},
        {Workspace::ScanName(0), "Scan-0"},
        {Workspace::ProjectPrefix() + Workspace::ScanPrefix() + Workspace::TexturePrefix() + Workspace::JsonExtension(),
         "Project-Scan-Texture-.json"},
        {Workspace("data/ws/").LogsDirectory(), "data/ws//Logs"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(path, expected);
    }
}

TEST(WorkspacePathsTest, NewProjectIndexFollowsTheLargestProjectDirectory) {
    TemporaryDirectory root;
    const Workspace workspace(root.Path().string());
    // A missing projects folder is an error that names it, not an empty list that would start the
    // numbering at 1.
    EXPECT_EQ(ThrownMessage([&] { workspace.NewProjectIndex(); }),
              "Cannot read " + root / "Projects" + ": No such file or directory.");
    fs::create_directories(root / "Projects/Project-0");
    EXPECT_EQ(workspace.NewProjectIndex(), 1);
    // Of these entries, 1 and 3 count. "x" is no number, Project-9 is a file, and 99999999999 does
    // not fit in 32 bits. The largest is 3, so the next is 4, and the gap at 2 is not filled.
    fs::create_directories(root / "Projects/Project-1");
    fs::create_directories(root / "Projects/Project-3");
    fs::create_directories(root / "Projects/Project-x");
    WriteFileBytes(root / "Projects/Project-9", "");
    fs::create_directories(root / "Projects/Project-99999999999");
    EXPECT_EQ(workspace.NewProjectIndex(), 4);
    // Leading zeros do not hide a number here: "007" is read as 7, which moves the next number on
    // to 8.
    fs::create_directories(root / "Projects/Project-007");
    EXPECT_EQ(workspace.NewProjectIndex(), 8);
    // This is the largest 32-bit signed number. One more would overflow, so the call throws
    // instead of wrapping round to a negative index.
    fs::create_directories(root / "Projects/Project-2147483647");
    EXPECT_THROW(workspace.NewProjectIndex(), Kor::Exception);
}

// A new project takes its number from the folders in the projects folder, and lands on no name
// that something else takes: a link or a file there is no project and adds no number, but its own
// name is passed over. A link at "Projects" itself is named, and the number of the outside
// "Project-977" appears nowhere. NewProject numbers and makes the project through one folder.
TEST(WorkspacePathsTest, NewProjectsLandOnNoTakenNameAndNeverBehindALink) {
    const struct {
        const char* name;
        std::function<void(const std::string& projects, const std::string& outside)> add;
        // The new number, or 0 when the link at the projects folder is named.
        std::int32_t index;
    } rows[] = {
        {"nothing else", [](const std::string&, const std::string&) {}, 4},
        {"a link to a folder outside at the next name",
         [](const std::string& p, const std::string& o) { fs::create_directory_symlink(o, p + "/Project-4"); }, 5},
        {"a link that leads nowhere at the next name",
         [](const std::string& p, const std::string& o) { fs::create_directory_symlink(o + "/No", p + "/Project-4"); },
         5},
        {"a file at the next name",
         [](const std::string& p, const std::string&) { WriteFileBytes(p + "/Project-4", ""); }, 5},
        {"a link further up",
         [](const std::string& p, const std::string& o) {
             // The link's own number must not count: if it did, the next number would be 8 instead
             // of 4.
             fs::create_directory_symlink(o + "/Project-977", p + "/Project-7");
         },
         4},
        {"the projects folder, a link to a folder outside",
         [](const std::string& p, const std::string& o) {
             // The real folder has to move away before a link can take its name. "/../" leads from
             // Outside back up to the root, so the folder lands beside Outside and not in it.
             fs::rename(p, o + "/../Aside");
             fs::create_directory_symlink(o, p);
         },
         0},
        {"the projects folder, a link that leads nowhere",
         [](const std::string& p, const std::string& o) {
             fs::rename(p, o + "/../Aside");
             fs::create_directory_symlink(o + "/No", p);
         },
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TemporaryDirectory root;
        Workspace workspace(root.Path().string());
        const std::string outside = root / "Outside";
        // Following a link at "Projects" to this folder would give 978 as the next number, which
        // makes such a mistake plain to see.
        fs::create_directories(outside + "/Project-977");
        fs::create_directories(workspace.ProjectDirectory(1));
        // With projects 1 and 3 in place, the next number is 4 unless a row's entry stands in the
        // way.
        fs::create_directories(workspace.ProjectDirectory(3));
        row.add(workspace.ProjectsDirectory(), outside);
        // Taken after the row's entry is added, so the comparison at the end sees what the
        // workspace did and not the setup.
        const auto theirs = ReadExactTree(outside);

        // The number is asked for before NewProject runs, since the new folder would itself move
        // the next number on. When the call throws, the comparison inside is never reached, so the
        // 0 of the link rows is not compared with anything.
        const std::string numbered = ThrownMessage([&] { EXPECT_EQ(workspace.NewProjectIndex(), row.index); });
        Project made;
        const std::string failure = ThrownMessage([&] { made = workspace.NewProject("New"); });
        if (row.index == 0) {
            const std::string named = "Cannot use " + workspace.ProjectsDirectory() + ": " +
                                      workspace.ProjectsDirectory() + " is a symbolic link, which is never followed.";
            EXPECT_EQ(numbered, named);
            EXPECT_EQ(failure, named);
        } else {
            EXPECT_EQ(failure, "no exception");
            EXPECT_EQ(made.index, row.index);
            // symlink_status looks at the entry itself, so a link to a folder would not pass for
            // the scans folder.
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(workspace.ScansDirectory(row.index))));
            EXPECT_EQ(workspace.OpenProject(row.index).name, "New");
        }
        EXPECT_EQ(ReadExactTree(outside), theirs);
    }
}

// The test scans are listed and removed through the folder held: a link among them is no test
// scan, wherever it leads, and goes itself when its number is removed; a link at "TestScans" is
// named by every step, which neither lists the outside "Scan-7" nor removes anything.
TEST(TestScansTest, NeitherListingNorRemovalFollowsALink) {
    const struct {
        const char* name;
        std::function<void(const std::string& testScans, const std::string& outside)> add;
        bool named;
    } rows[] = {
        {"a link to a test scan outside",
         [](const std::string& t, const std::string& o) { fs::create_directory_symlink(o + "/Scan-7", t + "/Scan-7"); },
         false},
        {"a link that leads nowhere",
         [](const std::string& t, const std::string& o) { fs::create_directory_symlink(o + "/No", t + "/Scan-7"); },
         false},
        {"the test scans folder, a link to a folder outside",
         [](const std::string& t, const std::string& o) {
             // The folder made by the setup, with its Scan-2, goes first so that the link can take
             // its name.
             fs::remove_all(t);
             fs::create_directory_symlink(o, t);
         },
         true},
        {"the test scans folder, a link that leads nowhere",
         [](const std::string& t, const std::string& o) {
             fs::remove_all(t);
             fs::create_directory_symlink(o + "/No", t);
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TemporaryDirectory root;
        Workspace workspace(root.Path().string());
        const std::string outside = root / "Outside";
        fs::create_directories(outside + "/Scan-7");
        // Scan-2 is the one real test scan, so the current index is 2 and the next is 3. If the
        // link to Scan-7 counted, they would be 7 and 8.
        fs::create_directories(workspace.TestScansDirectory() + "/Scan-2");
        WriteFileBytes(outside + "/Scan-7/Scan-7.ply", "the user's scan");
        WriteFileBytes(workspace.TestScanFilename(2), "ply");
        row.add(workspace.TestScansDirectory(), outside);
        const auto theirs = ReadExactTree(outside);

        // The order matters: the listing steps need Scan-2 and the link still in place, then the
        // removal of 7 takes the link, and the clearing takes what is left.
        const std::vector<std::function<void()>> steps = {
            [&] { EXPECT_EQ(workspace.CurrentTestScanIndex(), 2); },
            [&] { EXPECT_EQ(workspace.NextTestScanIndex(), 3); },
            [&] { EXPECT_EQ(workspace.TestScanIndexes(), std::vector<std::int32_t>{2}); },
            [&] {
                EXPECT_EQ(workspace.TestScanNames(), (std::map<std::int32_t, std::string>{{2, "Scan-2"}}));
            },
            [&] { workspace.RemoveTestScans({7}); },
            [&] { workspace.ClearTestScans(); },
        };
        const std::string named = "Cannot use " + workspace.TestScansDirectory() + ": " +
                                  workspace.TestScansDirectory() + " is a symbolic link, which is never followed.";
        for (const auto& step : steps) {
            EXPECT_EQ(ThrownMessage(step), row.named ? named : "no exception");
            // While the entry is there it must still be the link, not a folder put in its place.
            // Its own status is asked for, because plain fs::exists follows links and would report
            // one that leads nowhere as missing. Rows with a link at "TestScans" are left out,
            // since this path would lead through that link.
            if (!row.named && fs::exists(fs::symlink_status(workspace.TestScansDirectory() + "/Scan-7"))) {
                EXPECT_TRUE(fs::is_symlink(workspace.TestScansDirectory() + "/Scan-7"));
            }
        }
        if (!row.named) {
            EXPECT_TRUE(fs::is_empty(workspace.TestScansDirectory()));
        }
        EXPECT_EQ(ReadExactTree(outside), theirs);
    }
}

TEST(TestScansTest, ListsNumberedScanDirectoriesOnly) {
    TemporaryDirectory root;
    Workspace workspace(root.Path().string());
    fs::create_directories(root / "TestScans");
    // An existing but empty folder is no error: the current index is 0, which stands for no scan,
    // and the numbering starts at 1.
    EXPECT_EQ(workspace.CurrentTestScanIndex(), 0);
    EXPECT_EQ(workspace.NextTestScanIndex(), 1);
    EXPECT_TRUE(workspace.TestScanIndexes().empty());
    EXPECT_TRUE(workspace.TestScanNames().empty());

    for (const char* name : {"Scan-1", "Scan-4", "Scan-0", "Scan-x", "Scan-99999999999"}) {
        fs::create_directories(root.Path() / "TestScans" / name);
    }
    // A file with a fitting name is no test scan. Together with the folders above, which hold a
    // zero, a word and a number too large for 32 bits, it leaves 1 and 4 as the scans listed.
    WriteFileBytes(root / "TestScans/Scan-9", "");
    EXPECT_EQ(workspace.CurrentTestScanIndex(), 4);
    EXPECT_EQ(workspace.NextTestScanIndex(), 5);
    EXPECT_EQ(workspace.TestScanIndexes(), (std::vector<std::int32_t>{1, 4}));
    EXPECT_EQ(workspace.TestScanNames(), (std::map<std::int32_t, std::string>{{1, "Scan-1"}, {4, "Scan-4"}}));

    // Both names read as 7, yet the number is listed once, and its name is the exact "Scan-7".
    fs::create_directories(root / "TestScans/Scan-007");
    fs::create_directories(root / "TestScans/Scan-7");
    EXPECT_EQ(workspace.TestScanIndexes(), (std::vector<std::int32_t>{1, 4, 7}));
    EXPECT_EQ(workspace.TestScanNames().at(7), "Scan-7");
    // A number given twice and one without a folder are both accepted. Removal goes by the exact
    // name, so "Scan-007" stays.
    workspace.RemoveTestScans({7, 7, 99});
    EXPECT_FALSE(fs::exists(root / "TestScans/Scan-7"));
    EXPECT_TRUE(fs::exists(root / "TestScans/Scan-007"));
    workspace.RemoveTestScan(4);
    // 7 is still listed although "Scan-7" is gone, because the folder "Scan-007" also reads as 7.
    EXPECT_EQ(workspace.TestScanIndexes(), (std::vector<std::int32_t>{1, 7}));

    // Clearing goes further than the listing: Scan-0, Scan-x, the file Scan-9 and the other
    // leftovers go too, while the folder itself stays.
    workspace.ClearTestScans();
    EXPECT_TRUE(fs::is_empty(root / "TestScans"));

    // The next number after this one would overflow 32 bits, so it is refused, as for projects.
    fs::create_directories(root / "TestScans/Scan-2147483647");
    EXPECT_THROW(workspace.NextTestScanIndex(), Kor::Exception);
}

TEST(WorkspacePathsTest, DestructiveOperationsRefuseAnEmptyRoot) {
    // A default workspace has an empty root, so its paths start at the top of the file system, as
    // "/Projects" shows. Building such a path is allowed, but the calls below that create, repair
    // or delete must throw before they reach folders there.
    Workspace workspace;
    EXPECT_EQ(workspace.ProjectsDirectory(), "/Projects");
    EXPECT_THROW(workspace.Create(""), Kor::Exception);
    EXPECT_THROW(workspace.Clear(), Kor::Exception);
    EXPECT_THROW(workspace.ClearTemporaryDirectory(), Kor::Exception);
    EXPECT_THROW(workspace.RepairProjects(), Kor::Exception);
    EXPECT_THROW(workspace.RemoveProject(1), Kor::Exception);
    EXPECT_THROW(workspace.ClearTestScans(), Kor::Exception);
}

} // namespace
} // namespace Kor::Sorn
