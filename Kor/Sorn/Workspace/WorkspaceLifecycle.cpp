#include <filesystem>
#include <iostream>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Kor/Sorn/Workspace/WorkspaceLogging.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

// Logs serve support only: a log folder that the process may not write or trim costs logs, never
// the workspace. The warning goes to standard error as well, since the log files may be just what
// cannot be written.
void WarnAboutLogs(const std::string& warning) {
    LOG(WARNING) << warning;
    std::cerr << "Warning: " << warning << std::endl;
}

// The text of the failure of the step, or "" when it succeeded.
template <typename Step>
std::string FailureOf(const Step& step) {
    try {
        step();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

} // namespace

void Workspace::Create(std::string root) {
    if (root.empty()) {
        KOR_THROW("Cannot create a workspace without a root directory.");
    }
    m_root = std::move(root);
    const std::string logs = LogsDirectory();
    const std::string unmade = FailureOf([&] { fs::create_directories(logs); });
    Internal::DirectLogging(logs);
    if (!unmade.empty()) {
        WarnAboutLogs("Cannot create the log directory " + logs + ": " + unmade);
    } else if (const std::string untrimmed = FailureOf([&] { RemoveOldLogs(Internal::logLimit); });
               !untrimmed.empty()) {
        WarnAboutLogs("Cannot trim the old logs in " + logs + ": " + untrimmed);
    }
    CreateDirectory(CalibrationDirectory());
    for (const auto& directory : {LogImagesDirectory(), LogProfileDirectory()}) {
        const std::string failure = FailureOf([&] { CreateDirectory(directory); });
        if (!failure.empty()) {
            WarnAboutLogs("Cannot create the log directory " + directory + ": " + failure);
        }
    }
    for (const auto& directory : {ProjectsDirectory(), SettingsDirectory()}) {
        CreateDirectory(directory);
    }
    CreateDirectory(TemporaryDirectory());
    // Changes cut short are put back before the temporary area, which holds the files they
    // replaced, is emptied, and before the repairs read the projects.
    PutBackChanges();
    ClearTemporaryDirectory();
    RemoveLeftovers();
    RemoveStaleTemporaries();
    RepairProjects();
    CreateDirectory(TestScansDirectory());
    ClearTemporaryDirectory();
}

void Workspace::ClearScanImages() {
    RequireRoot();
    for (const auto& entry : fs::directory_iterator(TestScansDirectory())) {
        if (DirectoryIndex(entry, ScanPrefix()) >= 1) {
            RemovePath((entry.path() / "Images").string());
        }
    }
    for (const auto& project : fs::directory_iterator(ProjectsDirectory())) {
        if (DirectoryIndex(project, ProjectPrefix()) < 1) {
            continue;
        }
        for (const auto& scan : fs::directory_iterator(project.path() / "Scans")) {
            if (DirectoryIndex(scan, ScanPrefix()) >= 1) {
                RemovePath((scan.path() / "Images").string());
            }
        }
    }
}

void Workspace::ClearProjects() {
    RequireRoot();
    Empty(ProjectsDirectory());
}

void Workspace::ClearSettings() {
    RequireRoot();
    Empty(SettingsDirectory());
}

void Workspace::ClearCalibration() {
    RequireRoot();
    Empty(CalibrationDirectory());
}

void Workspace::ClearScans(std::int32_t project) {
    RequireRoot();
    Empty(ScansDirectory(project));
}

void Workspace::RemoveScan(std::int32_t project, std::int32_t scan) {
    RemovePath(ScanDirectory(project, scan));
}

void Workspace::Empty(const std::string& directory) const {
    if (!LeaveLinked(directory)) {
        FileSystem::ClearDirectory(directory);
    }
}

void Workspace::RemoveStaleTemporaries() {
    std::uintmax_t removed = 0;
    for (const auto& directory : {CalibrationDirectory(), ProjectsDirectory(), SettingsDirectory(), TestScansDirectory()}) {
        if (!LeaveLinked(directory)) {
            removed += FileSystem::RemoveStaleTemporaries(directory);
        }
    }
    if (removed > 0) {
        LOG(INFO) << "Removed " << removed << " temporary files left by ended processes.";
    }
}

void Workspace::Clear() {
    ClearCalibration();
    ClearLogs();
    ClearProjects();
    ClearSettings();
    ClearTemporaryDirectory();
    ClearTestScans();
}

} // namespace Kor::Sorn
