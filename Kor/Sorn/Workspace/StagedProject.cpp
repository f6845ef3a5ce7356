#include "Kor/Sorn/Workspace/StagedProject.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/Json.h"
#include "Kor/Core/JsonText.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/Workspace/Recovery/FileExchange.h"
#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

constexpr int projectIndent = 4;
// Staged directories of projects being made at the same moment; leftovers go at every start.
constexpr int stagedNames = 1000;
// Numbers that other projects take while this one is placed; more means something else is amiss.
constexpr int placeAttempts = 100;

} // namespace

const std::string& StagedProject::NamePrefix() {
    static const std::string prefix = "New-Project";
    return prefix;
}

namespace {

// The folder at the path, reached from the root without a link; throws "<failure> <path>: <why
// the walk stopped>." when it cannot be, naming a link met on the way.
FileSystem::FolderHandle HeldFolder(const Workspace& workspace, const std::string& path, const std::string& failure) {
    FileSystem::WalkStop stop;
    auto folder = workspace.FolderBelowRoot(path, stop);
    if (stop.error != 0) {
        KOR_THROW(failure + " " + path + ": " + StopCause(stop) + ".");
    }
    return folder;
}

} // namespace

StagedProject::StagedProject(const Workspace& workspace) : m_workspace(workspace) {
    workspace.RequireNoLink(workspace.ProjectsDirectory());
    const std::string base = workspace.AsidePath(NamePrefix());
    workspace.RequireNoLink(base);
    const std::size_t slash = base.rfind('/');
    const std::string prefix = base.substr(slash + 1);
    m_holder = HeldFolder(workspace, base.substr(0, slash), "Cannot create directory");
    // Making the directory claims the name, so that projects made at the same moment each get
    // their own.
    for (int number = 1; number <= stagedNames; ++number) {
        const std::string name = number == 1 ? prefix : prefix + "-" + std::to_string(number);
        const int made = m_holder.MakeFolder(name);
        if (made == EEXIST) {
            continue;
        }
        if (made != 0) {
            KOR_THROW("Cannot create directory " + m_holder.PathOf(name) + ": " + std::strerror(made) + ".");
        }
        m_name = name;
        m_path = m_holder.PathOf(name);
        int error = 0;
        m_folder = m_holder.Child(name, error);
        if (error != 0) {
            KOR_THROW("Cannot create directory " + m_path + ": " + StopCause({error, m_path}) + ".");
        }
        return;
    }
    KOR_THROW("Cannot create directory " + base + ".  " + std::to_string(stagedNames) +
              " new projects are being made already.");
}

StagedProject::~StagedProject() {
    if (m_placed || m_name.empty()) {
        return;
    }
    const auto left = DeleteTree(m_holder, m_name);
    if (!left.empty()) {
        LOG(WARNING) << "Cannot remove the unfinished project " << Quoted(m_path) << ": "
                     << EscapedControls(left.front().path) << ": " << left.front().cause << ".";
    }
}

std::int32_t StagedProject::Place(Project& project, const std::string& refusal) {
    // One flush of the whole file system for all the staged files; the project file, written
    // last, is flushed with its own write.
    FileSystem::FlushFileSystem(m_folder);
    std::string written;
    std::string target;
    std::error_code error;
    // Numbered from and moved into the one projects folder reached from the root, never through a
    // link: a link swapped in at its name meanwhile lends the project neither a number nor a place.
    const auto projects = HeldFolder(m_workspace, m_workspace.ProjectsDirectory(), refusal);
    for (int attempt = 0; attempt < placeAttempts; ++attempt) {
        const std::int32_t index = Workspace::NewProjectIndex(projects);
        target = m_workspace.ProjectDirectory(index);
        project.index = index;
        // The file's name and the index it holds must match the number the directory gets.
        const std::string file = Workspace::ProjectName(index) + Workspace::JsonExtension();
        FileSystem::AtomicFile projectFile(m_folder, file);
        projectFile.Write(JsonText(m_folder.PathOf(file), json(project), projectIndent));
        projectFile.Commit();
        if (!written.empty()) {
            if (const int unlinked = m_folder.Unlink(written); unlinked != 0 && unlinked != ENOENT) {
                KOR_THROW("Cannot remove " + m_folder.PathOf(written) + ": " + std::strerror(unlinked) + ".");
            }
        }
        written = file;
        const std::string name = Workspace::ProjectName(index);
        RenameWithoutReplacing(In(m_holder, m_name), In(projects, name), error);
        if (!error) {
            RequirePlacedFolder(projects, name, refusal + " " + target);
            m_placed = true;
            // A failure here leaves the project whole either way, so it is only logged.
            if (const int unflushed = projects.Flush(); unflushed != 0) {
                LOG(WARNING) << "Cannot flush " << Quoted(m_workspace.ProjectsDirectory())
                             << " to the disk: " << std::strerror(unflushed) << ".";
            }
            return index;
        }
        if (error != std::errc::file_exists) {
            break;
        }
    }
    KOR_THROW(refusal + " " + target + ": " + error.message() + ".");
}

void StagedProject::RequirePlacedFolder(const FileSystem::FolderHandle& projects, const std::string& name,
                                        const std::string& failure) const {
    struct stat placed {};
    struct stat filled {};
    const int error = projects.Status(name, placed);
    if (error == 0 && m_folder.Status(filled) == 0 && placed.st_dev == filled.st_dev &&
        placed.st_ino == filled.st_ino) {
        return;
    }
    // What another process put in the staged folder's place goes back there untouched, and the
    // deletion of the unplaced folder takes it as it would have.
    std::error_code back;
    RenameWithoutReplacing(In(projects, name), In(m_holder, m_name), back);
    if (back) {
        LOG(WARNING) << "Cannot move " << Quoted(projects.PathOf(name)) << " back to " << Quoted(m_path) << ": "
                     << back.message() << ".";
    }
    KOR_THROW(failure + ": " +
              (error == 0 && S_ISLNK(placed.st_mode) ? LinkCause(m_path) + "."
                                                     : m_path + " is no longer the folder that was filled."));
}

} // namespace Kor::Sorn
