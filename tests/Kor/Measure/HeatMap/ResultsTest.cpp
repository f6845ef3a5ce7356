/*
 * Checks how Results are stored, read back, printed and scaled. Example supplies a filled record
 * and Numbers flattens a record into a list, so that whole records can be compared at once. Files
 * go through Write and Read, and one is also read by OpenCV's Python module to show that the
 * format is not private to this code. The remaining tests cover incomplete files, unreadable files
 * and writes that fail.
 */
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "Kor/Core/System.h"
#include "Kor/Measure/HeatMap/Results.h"
#include "Support/ChildProcess.h"
#include "Support/Patience.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace Kor::Measure::HeatMap {
namespace {

using Testing::ReadFileBytes;
using Testing::TemporaryDirectory;
using Testing::WriteFileBytes;

Results Example() {
    Results results;
    // Values such as 0.3 and 1/3 are rounded in float, so the file must carry enough digits to
    // restore the same floats.
    results.statistics.min = 0.000125f;
    results.statistics.max = 2.5f;
    results.statistics.median = 0.3f;
    results.statistics.mean = 0.35f;
    results.statistics.stddev = 1.0f / 3.0f;
    results.colorRange = {0.1f, 1.7f};
    return results;
}

std::vector<float> Numbers(const Results& r) {
    // The order matters: the expected lists and the Python script below follow it.
    return {r.statistics.min,  r.statistics.max,           r.statistics.median,         r.statistics.mean,
            r.statistics.stddev, r.colorRange.minimumDistance, r.colorRange.maximumDistance};
}

TEST(Results, TheFileReadsBackHereAndInOpenCVsPython) {
    TemporaryDirectory directory;
    const std::string path = directory / "results.xml";
    Example().Write(path);
    EXPECT_EQ(ReadFileBytes(path).rfind("<?xml", 0), 0u);

    Results back;
    // A range unlike both the defaults and the example shows that Read replaces it.
    back.colorRange = {5, 6};
    back.Read(path);
    EXPECT_EQ(Numbers(back), Numbers(Example()));

    // The script looks the values up by node name, so renaming a node in the file breaks it. It
    // prints doubles, which are narrowed to float below so that the comparison can be exact, and
    // timeout ends a run that hangs.
    const auto result =
        RunCommand({"timeout", Kor::Testing::PatientTimeout(), "/usr/bin/python3", "-c",
                    "import sys, cv2\n"
                    "fs = cv2.FileStorage(sys.argv[1], cv2.FILE_STORAGE_READ)\n"
                    "h = fs.getNode('HeatMap')\n"
                    "s = h.getNode('statistics')\n"
                    "c = h.getNode('colorRange')\n"
                    "print(*[repr(s.getNode(k).real()) for k in ('min', 'max', 'median', 'mean', 'stddev')],\n"
                    "      repr(c.getNode('minimumDistance').real()), repr(c.getNode('maximumDistance').real()))",
                    path});
    ASSERT_EQ(result.exitStatus, 0) << "python3-opencv is needed";
    std::istringstream read(result.output);
    std::vector<float> python;
    double value = 0;
    // Reading stops at the end or at the first word that is no number, so a missing value gives a
    // shorter list and fails the comparison.
    while (read >> value) {
        python.push_back(static_cast<float>(value));
    }
    EXPECT_EQ(python, Numbers(Example()));
}

TEST(Results, MissingNodesAndKeysGiveTheirDefaults) {
    const std::string header = "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
    const std::string footer = "</opencv_storage>\n";
    const std::string statistics =
        "<statistics><min>1.</min><max>2.</max><median>3.</median><mean>4.</mean><stddev>5.</stddev></statistics>";
    struct Case {
        std::string name;
        std::string contents;  // none: no file at all
        std::vector<float> expected;
    };
    // The default depends on what is missing. Without the colorRange node the range is 0 to 1, but
    // with the node and no maximumDistance in it the maximum is 0.
    const std::vector<Case> cases = {
        {"no file", "", {0, 0, 0, 0, 0, 0, 1}},
        {"no HeatMap node", header + "<Other>1</Other>\n" + footer, {0, 0, 0, 0, 0, 0, 1}},
        {"statistics without a colour range",
         header + "<HeatMap>" + statistics + "</HeatMap>\n" + footer,
         {1, 2, 3, 4, 5, 0, 1}},
        {"a colour range without statistics, and without its maximum",
         header + "<HeatMap><colorRange><minimumDistance>0.5</minimumDistance></colorRange></HeatMap>\n" + footer,
         {0, 0, 0, 0, 0, 0.5f, 0}},
        {"statistics without a median",
         header + "<HeatMap><statistics><min>1.</min><max>2.</max></statistics></HeatMap>\n" + footer,
         {1, 2, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory directory;
        const std::string path = directory / "results.xml";
        if (!c.contents.empty()) {
            WriteFileBytes(path, c.contents);
        }
        // Starting from filled results shows that Read resets what the file lacks, even when there
        // is no file.
        Results results = Example();
        results.Read(path);
        EXPECT_EQ(Numbers(results), c.expected);
    }
}

TEST(Results, FilesThatCannotBeReadFail) {
    TemporaryDirectory directory;
    const std::string broken = directory / "broken.xml";
    WriteFileBytes(broken, "<?xml version=\"1.0\"?>\n<opencv_storage><HeatMap><statistics>");
    Results results;
    EXPECT_THROW(results.Read(broken), cv::Exception);
    // A folder where the file should be is no file of results.
    EXPECT_EQ(Testing::ThrownMessage([&] { results.Read(directory.Path().string()); }),
              "Cannot read the heat-map results file " + directory.Path().string() + ".");
}

TEST(Results, TextForms) {
    Results results;
    results.statistics = Statistics({3, 1, 2}, 1.0f);
    // The deviation of 1, 2 and 3 is √(2/3), which would print many digits; 0.5 keeps the expected
    // text short.
    results.statistics.stddev = 0.5f;
    results.colorRange = {0, 1};
    std::ostringstream range;
    range << results.colorRange;
    EXPECT_EQ(range.str(), "Minimum color distance: 0\nMaximum color distance: 1");
    std::ostringstream statistics;
    statistics << results.statistics;
    EXPECT_EQ(statistics.str(), "Min:     1\nMax:     3\nMedian:  2\nMean:    2\nStdDev:  0.5");
    std::ostringstream all;
    all << results;
    EXPECT_EQ(all.str(), "Statistics:\n" + statistics.str() + "\nColor Range:\n" + range.str());
}

TEST(Results, ScaleMultipliesAllSevenNumbers) {
    Results results = Example();
    results.Scale(2.0f);
    std::vector<float> doubled = Numbers(Example());
    for (float& v : doubled) {
        // Doubling these floats is exact, so the numbers can be compared for equality.
        v *= 2.0f;
    }
    EXPECT_EQ(Numbers(results), doubled);
}

TEST(Results, AFailedWriteThrowsAndKeepsTheOldFile) {
    TemporaryDirectory directory;
    const std::string path = directory / "results.xml";
    // The first file holds the defaults, so contents from the example would show up as a
    // difference.
    Results().Write(path);
    const std::string before = ReadFileBytes(path);

    // A disk that fills up half-way.
    EXPECT_EQ(Testing::RunInChild([&] {
                  Testing::LimitFileSize(16);
                  const std::string message = Testing::ThrownMessage([&] { Example().Write(path); });
                  EXPECT_EQ(message.rfind("Cannot write to " + path, 0), 0u) << message;
              }),
              0);
    EXPECT_EQ(ReadFileBytes(path), before);
    // A single entry in the folder means that the failed write left no partial file beside the old
    // one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.Path()),
                            std::filesystem::directory_iterator()),
              1);

    // A folder that does not exist.
    const std::string nowhere = directory / "no/such/results.xml";
    const std::string message = Testing::ThrownMessage([&] { Example().Write(nowhere); });
    EXPECT_EQ(message.rfind("Cannot write to " + nowhere, 0), 0u) << message;
}

} // namespace
} // namespace Kor::Measure::HeatMap
