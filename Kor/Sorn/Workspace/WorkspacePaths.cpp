/*
 * Builds the workspace's paths by joining fixed names onto m_root, and picks the number for a new
 * project. Each path method extends the one for its parent folder, so changing a folder's name in
 * one place moves everything built on it. The path methods only make strings: they neither touch
 * the disk nor check the root or the indices they are given. Only the numbering looks at the disk,
 * through a handle on the projects folder.
 */
#include <limits>

#include <sys/stat.h>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace Kor::Sorn {

namespace {

// These prefixes are both written and matched: folders already on disk are recognised by them, so
// a changed prefix would leave existing projects and scans unfound.
const std::string projectPrefix = "Project-";
const std::string scanPrefix = "Scan-";
const std::string texturePrefix = "Texture-";
const std::string jsonExtension = ".json";

} // namespace

const std::string& Workspace::ProjectPrefix() { return projectPrefix; }
const std::string& Workspace::ScanPrefix() { return scanPrefix; }
const std::string& Workspace::TexturePrefix() { return texturePrefix; }
const std::string& Workspace::JsonExtension() { return jsonExtension; }
std::string Workspace::ProjectName(std::int32_t project) { return projectPrefix + std::to_string(project); }
// HoldsScans compares folder names with this exact spelling, so "Scan-07" does not count as scan
// 7.
std::string Workspace::ScanName(std::int32_t scan) { return scanPrefix + std::to_string(scan); }
std::string Workspace::CameraCalibrationBasename() { return "Cameras"; }
std::string Workspace::TurntableCalibrationBasename() { return "Turntable"; }

std::string Workspace::CalibrationDirectory() const { return m_root + "/Calibration"; }
std::string Workspace::CalibrationCardFilename() const { return CalibrationDirectory() + "/Cards.json"; }
std::string Workspace::CameraCalibrationDirectory() const {
    return CalibrationDirectory() + "/" + CameraCalibrationBasename();
}
std::string Workspace::CameraCalibrationFilename() const {
    return CameraCalibrationDirectory() + "/" + CameraCalibrationBasename() + jsonExtension;
}
std::string Workspace::TurntableCalibrationDirectory() const {
    return CalibrationDirectory() + "/" + TurntableCalibrationBasename();
}
std::string Workspace::TurntableCalibrationFilename() const {
    return TurntableCalibrationDirectory() + "/" + TurntableCalibrationBasename() + jsonExtension;
}
std::string Workspace::LogsDirectory() const { return m_root + "/Logs"; }
std::string Workspace::LogImagesDirectory() const { return LogsDirectory() + "/Images"; }
std::string Workspace::LogProfileDirectory() const { return LogsDirectory() + "/Profile"; }
std::string Workspace::ProjectsDirectory() const { return m_root + "/Projects"; }
std::string Workspace::ProjectDirectory(std::int32_t project) const {
    return ProjectsDirectory() + "/" + ProjectName(project);
}
// WriteProjectFile and ReadProject put the same file name together themselves, relative to an open
// folder; the two forms must stay alike.
std::string Workspace::ProjectFilename(std::int32_t project) const {
    return ProjectDirectory(project) + "/" + ProjectName(project) + jsonExtension;
}
// "Scans" is also spelled out where the folder is reached through a handle, as in NewProject and
// CopyProject.
std::string Workspace::ScansDirectory(std::int32_t project) const { return ProjectDirectory(project) + "/Scans"; }
std::string Workspace::ScanDirectory(std::int32_t project, std::int32_t scan) const {
    return ScansDirectory(project) + "/" + ScanName(scan);
}
// IsScan takes a folder for a scan by this mesh file, named after the folder itself.
std::string Workspace::ScanFilename(std::int32_t project, std::int32_t scan) const {
    return ScanDirectory(project, scan) + "/" + ScanName(scan) + ".ply";
}
std::string Workspace::ScanParametersFilename(std::int32_t project, std::int32_t scan) const {
    return ScanDirectory(project, scan) + "/" + ScanName(scan) + jsonExtension;
}
std::string Workspace::ScanTextureDirectory(std::int32_t project, std::int32_t scan) const {
    return ScanDirectory(project, scan) + "/Textures";
}
// With the root "/w", project 3, scan 2 and texture 0 give
// "/w/Projects/Project-3/Scans/Scan-2/Textures/Texture-0.png".
std::string Workspace::ScanTextureFilename(std::int32_t project, std::int32_t scan, std::int32_t texture) const {
    return ScanTextureDirectory(project, scan) + "/" + texturePrefix + std::to_string(texture) + ".png";
}
std::string Workspace::SettingsDirectory() const { return m_root + "/Settings"; }
std::string Workspace::ScannerSettingsFilename() const { return SettingsDirectory() + "/Scanner.json"; }
// AsidePath uses this folder only when it is a real directory on the projects' file system, and
// otherwise falls back to a dotted name among the projects.
std::string Workspace::TemporaryDirectory() const { return m_root + "/Temporary"; }
std::string Workspace::TemporaryCalibrationDirectory() const { return TemporaryDirectory() + "/Calibration"; }
std::string Workspace::TemporaryCameraCalibrationDirectory() const {
    return TemporaryCalibrationDirectory() + "/Cameras";
}
std::string Workspace::TemporaryTurntableCalibrationDirectory() const {
    return TemporaryCalibrationDirectory() + "/Turntable";
}
std::string Workspace::TemporaryScanDirectory() const { return TemporaryDirectory() + "/Scan"; }
std::string Workspace::TemporaryProjectDirectory(std::int32_t project) const {
    return TemporaryDirectory() + "/" + ProjectName(project);
}
std::string Workspace::ProjectMergeDirectory(std::int32_t project) const {
    return TemporaryProjectDirectory(project) + "/Merge";
}
// Lies outside Scans, so ListProjectFiles, which descends only into scan folders, neither sizes
// nor lists what is in it.
std::string Workspace::ProjectHeatMapDirectory(std::int32_t project) const {
    return ProjectDirectory(project) + "/HeatMap";
}
std::string Workspace::TestScansDirectory() const { return m_root + "/TestScans"; }
std::string Workspace::TestScanFilename(std::int32_t testScan) const {
    return TestScansDirectory() + "/" + ScanName(testScan) + "/" + ScanName(testScan) + ".ply";
}

std::int32_t Workspace::NewProjectIndex() const {
    return NewProjectIndex(ListedFolder(ProjectsDirectory()));
}

// Nothing is reserved here: the number is taken only once the caller makes the folder, which
// NewProject does through the same handle.
std::int32_t Workspace::NewProjectIndex(const FileSystem::FolderHandle& projects) {
    std::int32_t index = MaximumDirectoryIndex(projects, projectPrefix, 0);
    // Names that a link or a file takes are passed over. A folder that cannot be searched tells of
    // no name; the making that follows says why.
    struct stat status {};
    do {
        // Checked before the increment, since overflowing a signed integer is undefined.
        if (index == std::numeric_limits<std::int32_t>::max()) {
            KOR_THROW("Cannot number a new project.  A project already carries the largest possible number.");
        }
        // If the highest index found is 7, Project-8 is tried first; should a plain file hold that
        // name, Status returns 0 and 9 is next.
        ++index;
    } while (projects.Status(ProjectName(index), status) == 0);
    return index;
}

void Workspace::RequireRoot() const {
    // With an empty root the joins would still succeed, yielding paths such as "/Projects" at the
    // top of the file system.
    if (m_root.empty()) {
        KOR_THROW("The workspace has no root directory.");
    }
}

} // namespace Kor::Sorn
