#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Kor/Sorn/Workspace/WorkspaceLogging.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

// Logs serve support only: a log folder that the process may not write or trim costs logs, never
// the workspace. Each warning is logged at once and goes to standard error as well, since the log
// files may be just what cannot be written; there only once the workspace serves, so that a start
// on a workspace that cannot be used says that alone.
class LogWarnings {
public:
    // Each warning is one line: a name that it quotes from disk has its control characters escaped.
    void Add(const std::string& warning) {
        m_warnings.push_back(EscapedControls(warning));
        LOG(WARNING) << m_warnings.back();
    }
    void Print() const {
        for (const auto& warning : m_warnings) {
            std::cerr << "Warning: " << warning << std::endl;
        }
    }

private:
    std::vector<std::string> m_warnings;
};

// The message of the failure of the step, or "" when it succeeded.
template <typename Step>
std::string FailureOf(const Step& step) {
    try {
        step();
    } catch (const Exception& error) {
        return error.Message();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// Makes the folder at the path, an entry of the root held open, through the root: neither a link
// in its place nor one swapped in above it is made through. Whatever stands at the name already
// is left for the steps that use it to judge (a link is named there), as a path's existence
// was judged before.
void MakeTopFolder(const FileSystem::FolderHandle& root, const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    struct stat status {};
    if (root.Status(name, status) == 0) {
        return;
    }
    const int error = root.MakeFolder(name);
    if (error != 0 && error != EEXIST) {
        KOR_THROW("Cannot create directory " + path + ": " + FileSystem::FolderCause(path, error) + ".");
    }
}

} // namespace

void Workspace::Create(std::string root) {
    if (root.empty()) {
        KOR_THROW("Cannot create a workspace without a root directory.");
    }
    m_root = std::move(root);
    // The root is the one folder reached by its path, links and all, as the user named it; every
    // folder below it is made through it.
    FileSystem::CreateDirectories(m_root);
    int unopened = 0;
    const auto held = FileSystem::FolderHandle::Open(m_root, unopened);
    if (unopened != 0) {
        KOR_THROW(CannotUse(m_root, FileSystem::WalkStop{unopened, m_root}));
    }
    const std::string logs = LogsDirectory();
    const std::string unmade = FailureOf([&] { MakeTopFolder(held, logs); });
    // Logging is given the folder reached from the root, never through a link: a link in its
    // place is named, as every other step of the workspace names one, and nothing is written
    // behind it; the log lines still go to standard error.
    FileSystem::WalkStop stop;
    const auto logFolder = FolderBelowRoot(logs, stop);
    const int unwritable = Internal::DirectLogging(logs, stop.error == 0 ? &logFolder : nullptr);
    LogWarnings warnings;
    if (!unmade.empty()) {
        warnings.Add(unmade);
    } else if (stop.error != 0) {
        warnings.Add(CannotUse(logs, stop));
    } else {
        if (unwritable != 0) {
            warnings.Add("Cannot write the logs in " + logs + ": " + std::strerror(unwritable) + ".");
        }
        if (const std::string untrimmed = FailureOf([&] { RemoveOldLogs(Internal::logLimit); }); !untrimmed.empty()) {
            warnings.Add("Cannot trim the old logs in " + logs + ": " + untrimmed);
        }
    }
    MakeTopFolder(held, CalibrationDirectory());
    // Made in the log folder held, so that none is made behind a link in its place.
    for (const auto& directory : {LogImagesDirectory(), LogProfileDirectory()}) {
        const int error = logFolder.IsOpen() ? logFolder.MakeFolder(fs::path(directory).filename().string()) : 0;
        if (error != 0 && error != EEXIST) {
            warnings.Add("Cannot create directory " + directory + ": " + FileSystem::FolderCause(directory, error) +
                         ".");
        }
    }
    for (const auto& directory : {ProjectsDirectory(), SettingsDirectory(), TemporaryDirectory()}) {
        MakeTopFolder(held, directory);
    }
    // Changes cut short are put back before the temporary area, which holds the files they
    // replaced, is emptied, and before the repairs read the projects.
    PutBackChanges();
    ClearTemporaryLeavingWhatCannotGo();
    RemoveLeftovers();
    RemoveStaleTemporaries();
    RepairProjects();
    MakeTopFolder(held, TestScansDirectory());
    ClearTemporaryLeavingWhatCannotGo();
    warnings.Print();
}

void Workspace::ClearTemporaryLeavingWhatCannotGo() {
    // What cannot be read or deleted in the temporary area stops no start: each part is logged
    // as it is left, and the next start tries again.
    if (const std::string failure = FailureOf([&] { ClearTemporaryDirectory(); }); !failure.empty()) {
        LOG(WARNING) << EscapedControls(failure)
                     << " What the temporary directory holds is left as it is, and a later start tries again.";
    }
}

void Workspace::ClearScanImages() {
    RequireRoot();
    // Each folder is listed as reached from the root and its scans examined through it: a link in
    // the place of any of them lists and deletes nothing behind it.
    std::vector<std::string> names;
    const auto testScans = ListedUnlessLinked(TestScansDirectory(), names);
    for (const auto& scan : NumberedFolders(testScans, names, ScanPrefix())) {
        RemovePath(testScans.PathOf(scan) + "/Images");
    }
    const auto projects = ListedUnlessLinked(ProjectsDirectory(), names);
    for (const auto& project : NumberedFolders(projects, names, ProjectPrefix())) {
        std::vector<std::string> scanNames;
        const auto scans = ListedUnlessLinked(projects.PathOf(project) + "/Scans", scanNames);
        for (const auto& scan : NumberedFolders(scans, scanNames, ScanPrefix())) {
            RemovePath(scans.PathOf(scan) + "/Images");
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
    FileSystem::WalkStop stop;
    const auto folder = FolderBelowRoot(directory, stop);
    // Only a folder is emptied: nothing there, or a file, holds nothing to delete.
    if (LeaveLinked(directory, stop) || stop.error == ENOENT || stop.error == ENOTDIR) {
        return;
    }
    if (stop.error != 0) {
        KOR_THROW("Cannot read " + stop.path + ": " + std::strerror(stop.error) + ".");
    }
    Empty(folder);
}

void Workspace::Empty(const FileSystem::FolderHandle& folder) {
    std::vector<std::string> names;
    if (const int error = folder.Names(names)) {
        KOR_THROW("Cannot read " + folder.Path() + ": " + std::strerror(error) + ".");
    }
    std::vector<UndeletablePart> left;
    for (const auto& name : names) {
        const auto parts = DeleteTree(folder, name);
        left.insert(left.end(), parts.begin(), parts.end());
    }
    if (!left.empty()) {
        KOR_THROW("Cannot delete " + left.front().path + ": " + left.front().cause + ".");
    }
}

void Workspace::RemoveStaleTemporaries() {
    std::uintmax_t removed = 0;
    for (const auto& directory : {CalibrationDirectory(), ProjectsDirectory(), SettingsDirectory(), TestScansDirectory()}) {
        FileSystem::WalkStop stop;
        const auto folder = FolderBelowRoot(directory, stop);
        if (stop.error == 0) {
            removed += FileSystem::RemoveStaleTemporaries(folder);
        } else {
            LeaveLinked(directory, stop);
        }
    }
    if (removed > 0) {
        LOG(INFO) << "Removed " << removed << " temporary files left by ended processes.";
    }
}

void Workspace::Clear() {
    // Every part is emptied as far as it can be, whatever one of them left; the first failure is
    // raised after all, so that the caller learns that something stayed.
    std::exception_ptr failure;
    for (const auto clear : {&Workspace::ClearCalibration, &Workspace::ClearLogs, &Workspace::ClearProjects,
                             &Workspace::ClearSettings, &Workspace::ClearTemporaryDirectory,
                             &Workspace::ClearTestScans}) {
        try {
            (this->*clear)();
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace Kor::Sorn
