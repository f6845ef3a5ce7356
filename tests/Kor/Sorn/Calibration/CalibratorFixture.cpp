#include "CalibratorFixture.h"

#include <map>

#include "Kor/Sorn/Calibration/DefaultCards.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace Kor::Testing {

Calibration::ReprojectionErrors ScriptedCalibrator::CalibratePrivate(std::string& report, const Progress&) {
    ++steps;
    WriteBytes(RunFolder::Run, resultFilename, resultText);
    // The step number sets the reports of successive steps apart.
    report = "Scripted report " + std::to_string(steps) + "\n";
    return errors;
}

Calibration::ReprojectionErrors Errors(int count, double rmse, double median) {
    Calibration::ReprojectionErrors errors;
    errors.allCameras.count = count;
    errors.allCameras.rmse = rmse;
    errors.allCameras.median = median;
    return errors;
}

CalibrationWorkspace::CalibrationWorkspace() {
    Sorn::WriteBinary(result + "/Result.txt", std::string("old result"));
    Sorn::WriteBinary(result + "/Details/Results.txt", std::string("old report"));
}

std::string CalibrationWorkspace::Snapshot(const std::string& directory) {
    // Directory iteration has no fixed order; the map sorts by relative path, so equal trees give
    // equal text. A missing directory gives an empty one.
    std::map<std::string, std::string> files;
    if (std::filesystem::exists(directory)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
            if (entry.is_regular_file()) {
                files[std::filesystem::relative(entry.path(), directory).string()] = ReadFileBytes(entry.path());
            }
        }
    }
    std::string text;
    for (const auto& [name, bytes] : files) {
        text += name + ": " + bytes + "\n";
    }
    return text;
}

CardViews::CardViews()
    : cards{Sorn::Calibration::DefaultCards()[0], Calibration::Card({5, 4}, 30, 20, 5, 5, 5, 5, 300)} {
    // Keeps rendered parallel to cards, so one index serves both.
    for (const auto& card : cards) {
        rendered.emplace_back(card);
    }
}

cv::Mat CardViews::Card(std::size_t card, unsigned seed) {
    return rendered[card].Render({{60, 50}, {580, 70}, {560, 430}, {80, 450}}, cv::Size(640, 480), seed);
}

cv::Mat CardViews::Grey() const {
    return cv::Mat(480, 640, CV_8UC1, cv::Scalar(128));
}

} // namespace Kor::Testing
