/*
 * Runs Save on auto focus results inside temporary directories and checks what it leaves on disk.
 * Each test builds a Result by hand instead of running a search, saves it, and compares the
 * folder's names and contents, or the error message, with what it expects. Together they pin the
 * names and bytes written, which existing entries are cleared first, and what remains when a write
 * fails.
 */
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "ImageFixtures.h"
#include "Kor/ImageProcessing/AutoFocus.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

namespace fs = std::filesystem;
using namespace Kor::ImageProcessing::AutoFocus;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::ThrownMessage;
using Kor::Testing::WriteFileBytes;

std::set<std::string> Listing(const fs::path& folder) {
    std::set<std::string> names;
    // Takes in files and folders alike, one level deep; the set makes the result independent of
    // the order in which the directory is read.
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Sample 1 carries no image, so a save writes no file for it, and the file numbers of the others
// must still follow their place in the list: 0 and 2.
Result ThreeSamples() {
    Result result;
    result.state = State::ConvergedToPeakFocus;
    result.bestFocus = 150;
    result.samples = {{100, 1.5, Kor::Testing::Noise(24, 32, CV_8UC3, 1)},
                      {130, 2.5, {}},
                      {150, 3.5, Kor::Testing::Noise(24, 32, CV_8UC1, 2)}};
    return result;
}

TEST(AutoFocusSave, WritesTheReportAndTheSampleImagesByName) {
    TemporaryDirectory temporary;
    const fs::path folder = temporary.Path() / "focus" / "run";
    const Result result = ThreeSamples();
    result.Save(folder.string());
    EXPECT_EQ(Listing(folder), (std::set<std::string>{"report.txt", "img-0000-0100.jpg", "img-0002-0150.jpg"}));
    EXPECT_EQ(ReadFileBytes(folder / "report.txt"), result.Report());
    const cv::Mat read = cv::imread((folder / "img-0000-0100.jpg").string(), cv::IMREAD_UNCHANGED);
    // Noise took 24 rows by 32 columns, while cv::Size puts the width first. Pixels are not
    // compared, since JPEG does not keep them exactly.
    EXPECT_EQ(read.size(), cv::Size(32, 24));
    EXPECT_EQ(read.type(), CV_8UC3);

    // Saving again replaces the earlier run's images and report.
    Result shorter = result;
    shorter.samples.resize(1);
    // The new focus gives sample 0 another file name, so img-0000-0100.jpg has to be removed;
    // overwriting alone would leave it there.
    shorter.samples[0].focus = 90;
    shorter.Save(folder.string());
    EXPECT_EQ(Listing(folder), (std::set<std::string>{"report.txt", "img-0000-0090.jpg"}));
    EXPECT_EQ(ReadFileBytes(folder / "report.txt"), shorter.Report());
}

// Only the names Save itself gives are removed: a user's photos in the folder stay.
TEST(AutoFocusSave, KeepsTheUsersFiles) {
    TemporaryDirectory folder;
    // Near misses of the img-0000-0000.jpg pattern: too few digits, a further suffix, a letter
    // among the digits, a prefix.
    const std::set<std::string> users = {"a.jpg",
                                         "b.JPG",
                                         "notes.txt",
                                         "img-12-34.jpg",
                                         "img-0001-0002.jpg.bak",
                                         "img-0001-02x4.jpg",
                                         "my-img-0001-0002.jpg"};
    for (const std::string& name : users) {
        WriteFileBytes(folder.Path() / name, "user data " + name);
    }
    WriteFileBytes(folder.Path() / "img-0007-0300.jpg", "an earlier run");
    // Has a matching name but is a folder, so it must survive the clearing, unlike the file above.
    fs::create_directory(folder.Path() / "img-0008-0300.jpg");
    Result result;
    result.Save(folder.Path().string());
    std::set<std::string> expected = users;
    expected.insert("report.txt");
    expected.insert("img-0008-0300.jpg");
    EXPECT_EQ(Listing(folder.Path()), expected);
    for (const std::string& name : users) {
        EXPECT_EQ(ReadFileBytes(folder.Path() / name), "user data " + name);
    }
}

// A file that cannot be written fails the save and leaves no part of itself behind.
TEST(AutoFocusSave, FailsWhenAFileCannotBeWritten) {
    struct Case {
        std::string name;
        std::string blocked; // a folder in the way of this file
        cv::Mat image;       // of sample 0
        std::string failing;
        std::string reason;
    };
    const cv::Mat image = Kor::Testing::Noise(8, 8, CV_8UC1, 3);
    const std::vector<Case> cases = {
        {"report", "report.txt", image, "report.txt", ": Is a directory."},
        {"image", "img-0000-0100.jpg", image, "img-0000-0100.jpg", ": Is a directory."},
        {"image that JPEG cannot hold", "", cv::Mat(8, 8, CV_8UC2, cv::Scalar::all(1)), "img-0000-0100.jpg",
         ": the image cannot be encoded as JPEG."},
    };
    for (const Case& c : cases) {
        TemporaryDirectory folder;
        WriteFileBytes(folder.Path() / "a.jpg", "user data");
        if (!c.blocked.empty()) {
            fs::create_directory(folder.Path() / c.blocked);
        }
        Result result;
        result.samples = {{100, 1, c.image}};
        // Taken after the blocking folder is made, so that folder must still be there afterwards.
        const std::set<std::string> before = Listing(folder.Path());
        EXPECT_EQ(ThrownMessage([&] { result.Save(folder.Path().string()); }),
                  "Cannot write to " + (folder.Path() / c.failing).string() + c.reason)
            << c.name;
        std::set<std::string> after = Listing(folder.Path());
        // Dropped from both sides, so the comparison does not depend on whether the report was
        // already written when an image failed.
        after.erase("report.txt");
        std::set<std::string> expected = before;
        expected.erase("report.txt");
        EXPECT_EQ(after, expected) << c.name << ": no partial file";
        EXPECT_EQ(ReadFileBytes(folder.Path() / "a.jpg"), "user data") << c.name;
    }
}

TEST(AutoFocusSave, FailsWhenTheFolderCannotBeMade) {
    TemporaryDirectory temporary;
    WriteFileBytes(temporary.Path() / "file", "");
    const std::string folder = (temporary.Path() / "file" / "run").string();
    // Searching at position 0 only makes this a test of the prefix; the system's own reason after
    // the colon is left open.
    EXPECT_EQ(ThrownMessage([&] { Result().Save(folder); }).rfind("Cannot create the folder " + folder + ": ", 0), 0u);
}

} // namespace
