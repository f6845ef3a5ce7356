#include "Kor/Sorn/Workspace/StagedProject.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <system_error>

#include <sys/stat.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/Json.h"
#include "Kor/Sorn/Workspace/Recovery/FileExchange.h"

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

StagedProject::StagedProject(const Workspace& workspace) : m_workspace(workspace) {
    workspace.RequireNoLink(workspace.ProjectsDirectory());
    const std::string base = workspace.AsidePath(NamePrefix());
    workspace.RequireNoLink(base);
    // Making the directory claims the name, so that projects made at the same moment each get
    // their own.
    for (int number = 1; number <= stagedNames; ++number) {
        const std::string path = number == 1 ? base : base + "-" + std::to_string(number);
        if (mkdir(path.c_str(), 0777) == 0) {
            m_path = path;
            return;
        }
        if (errno != EEXIST) {
            KOR_THROW("Cannot create directory " + path + ": " + std::strerror(errno) + ".");
        }
    }
    KOR_THROW("Cannot create directory " + base + ".  " + std::to_string(stagedNames) +
              " new projects are being made already.");
}

StagedProject::~StagedProject() {
    if (m_placed) {
        return;
    }
    // What cannot go is logged by the deletion itself, and a later start tries again.
    try {
        m_workspace.RemoveWhatCan(m_path);
    } catch (const std::exception& error) {
        LOG(WARNING) << "Cannot remove the unfinished project " << std::quoted(m_path) << ": " << error.what();
    }
}

std::int32_t StagedProject::Place(Project& project, const std::string& refusal) {
    // One flush of the whole file system for all the staged files; the project file, written
    // last, is flushed with its own write.
    FileSystem::FlushFileSystem(m_path);
    std::string written;
    std::string target;
    std::error_code error;
    std::int32_t index = 0;
    for (int attempt = 0; attempt < placeAttempts; ++attempt) {
        index = std::max(m_workspace.NewProjectIndex(),
                         index < std::numeric_limits<std::int32_t>::max() ? index + 1 : index);
        target = m_workspace.ProjectDirectory(index);
        m_workspace.RequireNoLink(target);
        project.index = index;
        // The file's name and the index it holds must match the number the directory gets.
        const std::string file = m_path + "/" + Workspace::ProjectName(index) + Workspace::JsonExtension();
        WriteJson(file, json(project), projectIndent);
        if (!written.empty()) {
            m_workspace.RemovePath(written);
        }
        written = file;
        RenameWithoutReplacing(m_path, target, error);
        if (!error) {
            m_placed = true;
            // A failure here leaves the project whole either way, so it is only logged.
            if (const int unflushed = FileSystem::FlushDirectory(m_workspace.ProjectsDirectory()); unflushed != 0) {
                LOG(WARNING) << "Cannot flush " << std::quoted(m_workspace.ProjectsDirectory())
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

} // namespace Kor::Sorn
