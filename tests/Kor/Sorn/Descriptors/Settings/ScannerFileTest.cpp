// The settings file: saved in the sparse form, loaded back, and an unreadable file kept aside
// rather than lost when the defaults take its place.

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Sorn/Descriptors/Settings/ScannerFile.h"
#include "Support/LogCapture.h"
#include "Support/TemporaryDirectory.h"

namespace Kor::Sorn::Descriptors::Settings {
namespace {

using ::Kor::Testing::LogCapture;
using ::Kor::Testing::ReadFileBytes;
using ::Kor::Testing::TemporaryDirectory;
using ::Kor::Testing::WriteFileBytes;

TEST(ScannerFile, WithoutAFileTheDefaultsAreUsedAndNothingIsWritten) {
    TemporaryDirectory directory;
    EXPECT_TRUE(LoadScannerFile(directory / "Scanner.json") == Scanner());
    // Checks the folder and not just the path, so a default file written under another name would
    // be found too.
    EXPECT_TRUE(std::filesystem::is_empty(directory.Path()));
}

TEST(ScannerFile, SavesTheSparseFormWithAnIndentOfFourAndLoadsItBack) {
    TemporaryDirectory directory;
    const std::string path = directory / "Scanner.json";

    SaveScannerFile(path, Scanner());
    // With nothing changed, the sparse form stays a null document. Loading must therefore accept
    // null, although it refuses other documents that are not objects.
    EXPECT_EQ(ReadFileBytes(path), "null");
    EXPECT_TRUE(LoadScannerFile(path) == Scanner());

    Scanner settings;
    settings.turntable.scans.value = 12;
    settings.style.theme.value = ::Kor::Sorn::Settings::Style::Light;
    SaveScannerFile(path, settings);
    // The groups are sorted by key, so style comes first although turntable was set before it. The
    // text ends at the brace, without a final newline.
    EXPECT_EQ(ReadFileBytes(path), "{\n"
                                   "    \"style\": {\n"
                                   "        \"theme\": \"Light\"\n"
                                   "    },\n"
                                   "    \"turntable\": {\n"
                                   "        \"scans\": 12\n"
                                   "    }\n"
                                   "}");
    EXPECT_TRUE(LoadScannerFile(path) == settings);
    // Written atomically: nothing but the file is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.Path()), {}), 1);
}

TEST(ScannerFile, AValueTheFileCannotHoldStillSavesAReadableFile) {
    TemporaryDirectory directory;
    const std::string path = directory / "Scanner.json";
    Scanner settings;
    // JSON has no notation for infinity, so this setting must be left out of the file. The texture
    // change beside it shows that the rest is still saved.
    settings.viewer.textureOpacity.value = std::numeric_limits<float>::infinity();
    settings.capture.texture.value = false;
    SaveScannerFile(path, settings);

    Scanner expected;
    expected.capture.texture.value = false;
    // The opacity comes back as its default of 0.5, so such a value does not survive a save and a
    // load.
    EXPECT_TRUE(LoadScannerFile(path) == expected);
}

TEST(ScannerFile, AnUnreadableFileIsKeptAsideWithAWarningAndTheDefaultsAreUsed) {
    // The entries are numbers, which the string list would refuse anyway. The expected error is
    // the one about the length, so the length is checked before the entries are converted.
    const json overlongList{{"tutorials", {{"viewed", {{"pages", json(std::vector<int>(MaximumListLength + 1, 1))}}}}}};
    // Loading a file is stricter than from_json, which ignores a section that is not an object.
    // Here that makes the file unreadable. Each error is a fragment looked for in the log.
    const struct {
        std::string content;
        const char* error;
    } cases[] = {
        {R"({"i18n": {"language": "es"}})", R"(Invalid enum value: "es")"},
        {overlongList.dump(), R"(The setting "pages" lists 1025 entries; at most 1024 are allowed.)"},
        {R"({"turntable": {"scans": "x"}})", "type must be number, but is string"},
        {R"({"viewer": {"textureOpacity": 1e400}})", "number overflow parsing"},
        {R"({"camera": {"focus")", "parse_error"},
        {"", "parse_error"},
        {"[1, 2]", "The settings file holds an array, not an object."},
        {R"("Dark")", "The settings file holds a string, not an object."},
        {R"({"turntable": 5})", R"(The settings section "turntable" is a number, not an object.)"},
        {R"({"advanced": {"remesh": [4]}})", R"(The settings section "remesh" is an array, not an object.)"},
    };
    for (const auto& unreadable : cases) {
        SCOPED_TRACE(unreadable.content);
        TemporaryDirectory directory;
        const std::string path = directory / "Scanner.json";
        // Takes the first name for a kept file, so the load has to move on to ".bad-1".
        WriteFileBytes(directory / "Scanner.json.bad", "an older unreadable file");
        WriteFileBytes(path, unreadable.content);

        // Must exist before the load, because the warnings are logged during it.
        LogCapture log;
        EXPECT_TRUE(LoadScannerFile(path) == Scanner());
        // The file is moved away rather than copied, so the path is free for the next save.
        EXPECT_FALSE(std::filesystem::exists(path));
        // The copy kept before stays; this one takes the next free name.
        EXPECT_EQ(ReadFileBytes(UnreadableScannerFilePath(path)), "an older unreadable file");
        // The kept file must have exactly the original bytes, including the case of an empty file.
        EXPECT_EQ(ReadFileBytes(path + ".bad-1"), unreadable.content);
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, unreadable.error));
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "kept as " + path + ".bad-1 and"));

        // The next save writes a new file and leaves the kept ones alone.
        SaveScannerFile(path, Scanner());
        EXPECT_EQ(ReadFileBytes(path + ".bad"), "an older unreadable file");
        EXPECT_EQ(ReadFileBytes(path + ".bad-1"), unreadable.content);
    }
}

} // namespace
} // namespace Kor::Sorn::Descriptors::Settings
