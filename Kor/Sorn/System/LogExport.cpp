#include "Kor/Sorn/System/LogExport.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include <glog/logging.h>

#include "Kor/Core/System.h"
#include "Kor/Sorn/System/System.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace fs = std::filesystem;

namespace Kor::Sorn::LogExport {
namespace {

const std::string logFilePrefix = "info.";

// The regular files of the directory (below it too when recursive), sorted by path. Links are
// not followed: the archive holds the workspace's own files only.
std::vector<fs::path> RegularFiles(const std::string& directory, bool recursive) {
    std::vector<fs::path> files;
    if (!fs::is_directory(fs::symlink_status(directory))) {
        return files;
    }
    const auto add = [&](const fs::directory_entry& entry) {
        if (fs::is_regular_file(entry.symlink_status())) {
            files.push_back(entry.path());
        }
    };
    if (recursive) {
        std::for_each(fs::recursive_directory_iterator(directory), fs::recursive_directory_iterator(), add);
    } else {
        std::for_each(fs::directory_iterator(directory), fs::directory_iterator(), add);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Adds the files in order while the running total stays within the budget; false once one did
// not fit.
bool TakeWithin(const std::vector<fs::path>& files, std::uint64_t budget, std::uint64_t& total,
                std::vector<std::string>& chosen) {
    for (const auto& file : files) {
        const auto size = fs::file_size(file);
        total += size;
        if (total > budget) {
            return false;
        }
        if (size != 0) {
            chosen.push_back(file.string());
        }
    }
    return true;
}

} // namespace

const std::string& ControllerLogFilename() {
    static const std::string filename = "/var/quellfordstrand/dromi-controller/log.txt";
    return filename;
}

std::vector<std::string> ChooseFiles(const std::string& profileDirectory, const std::string& imagesDirectory,
                                     const std::string& logsDirectory) {
    std::vector<std::string> chosen;
    std::uint64_t total = 0;
    // Once the profile is past the budget, not even an empty image file follows.
    if (TakeWithin(RegularFiles(profileDirectory, true), profileAndImagesBudget, total, chosen)) {
        TakeWithin(RegularFiles(imagesDirectory, false), profileAndImagesBudget, total, chosen);
    }
    std::vector<fs::path> logFiles;
    for (const auto& file : RegularFiles(logsDirectory, false)) {
        if (file.filename().string().compare(0, logFilePrefix.size(), logFilePrefix) == 0) {
            logFiles.push_back(file);
        }
    }
    // The names end in their time stamps: the newest first.
    std::sort(logFiles.begin(), logFiles.end(), std::greater<>());
    TakeWithin(logFiles, totalBudget, total, chosen);
    return chosen;
}

void WriteSystemProfile(const std::string& path) {
    std::ostringstream text;
    try {
        text << System::Profile::Create();
    } catch (const std::exception& error) {
        text.str("");
        text << "Cannot create the system profile: " << error.what() << "\n";
    }
    WriteBinary(path, text.str());
}

void WriteKernelLog(const std::string& path) {
    std::string reason;
    try {
        const auto result = RunCommand({"journalctl", "-b"}, {"", path});
        if (result.exitStatus != 0) {
            reason = "journalctl ended with status " + std::to_string(result.exitStatus) + ".";
        }
    } catch (const std::exception& error) {
        reason = error.what();
    }
    if (!reason.empty()) {
        LOG(ERROR) << "Cannot create kernel log. " << reason;
    }
}

} // namespace Kor::Sorn::LogExport
