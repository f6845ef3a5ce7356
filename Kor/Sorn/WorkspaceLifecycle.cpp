/*
 * Brings a workspace up under a root directory and empties its parts on request. Create sets the
 * root, directs logging, makes the folders and repairs the projects; the other methods call
 * RequireRoot first, directly or through the methods they call. The clearing methods work on paths
 * and change files alone: no Project object is updated by them.
 */
#include <filesystem>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Sorn/Workspace.h"
#include "Kor/Sorn/WorkspaceFiles.h"
#include "Kor/Sorn/WorkspaceLogging.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

// In bytes, as file sizes are summed against it: 32 * 1024 * 1024, or 32 MiB.
constexpr std::uint64_t logLimit = 33554432;

// A scan without the folder is no error: remove_all then deletes nothing and returns 0.
void RemoveImages(const fs::path& scanDirectory) {
    fs::remove_all(scanDirectory / "Images");
}

} // namespace

void Workspace::Create(std::string root) {
    if (root.empty()) {
        KOR_THROW("Cannot create a workspace without a root directory.");
    }
    // The order matters from here: the directory methods and RequireRoot depend on the root, the
    // logs directory must exist before glog is pointed at it, and the projects directory before
    // RepairProjects lists it.
    m_root = std::move(root);
    fs::create_directories(LogsDirectory());
    Internal::DirectLogging(LogsDirectory());
    RemoveOldLogs(logLimit);
    for (const auto& directory :
         {CalibrationDirectory(), LogImagesDirectory(), LogProfileDirectory(), ProjectsDirectory(), SettingsDirectory()}) {
        CreateDirectory(directory);
    }
    CreateEmptyDirectory(TemporaryDirectory());
    RepairProjects();
    CreateDirectory(TestScansDirectory());
    ClearTemporaryDirectory();
}

void Workspace::ClearScanImages() {
    RequireRoot();
    for (const auto& entry : fs::directory_iterator(TestScansDirectory())) {
        // Entries without a scan number of at least 1 are passed over, so a stray folder keeps its
        // images.
        if (DirectoryIndex(entry, ScanPrefix()) >= 1) {
            RemoveImages(entry.path());
        }
    }
    for (const auto& project : fs::directory_iterator(ProjectsDirectory())) {
        if (DirectoryIndex(project, ProjectPrefix()) < 1) {
            continue;
        }
        for (const auto& scan : fs::directory_iterator(project.path() / "Scans")) {
            if (DirectoryIndex(scan, ScanPrefix()) >= 1) {
                RemoveImages(scan.path());
            }
        }
    }
}

void Workspace::ClearProjects() {
    RequireRoot();
    FileSystem::ClearDirectory(ProjectsDirectory());
}

void Workspace::ClearSettings() {
    RequireRoot();
    FileSystem::ClearDirectory(SettingsDirectory());
}

void Workspace::ClearCalibration() {
    RequireRoot();
    FileSystem::ClearDirectory(CalibrationDirectory());
}

void Workspace::ClearTemporaryDirectory() {
    RequireRoot();
    FileSystem::ClearDirectory(TemporaryDirectory());
}

void Workspace::ClearScans(std::int32_t project) {
    RequireRoot();
    FileSystem::ClearDirectory(ScansDirectory(project));
}

void Workspace::RemoveScan(std::int32_t project, std::int32_t scan) {
    RequireRoot();
    fs::remove_all(ScanDirectory(project, scan));
}

// The steps run in turn, so an exception from one leaves the later ones undone.
void Workspace::Clear() {
    ClearCalibration();
    ClearLogs();
    ClearProjects();
    ClearSettings();
    ClearTemporaryDirectory();
    ClearTestScans();
}

} // namespace Kor::Sorn
