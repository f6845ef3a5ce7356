#include <filesystem>
#include <iomanip>
#include <optional>
#include <set>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"
#include "Kor/Sorn/Workspace/StagedProject.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

const std::string hiddenChangeFolder = ".Temporary";
const std::string removedPrefix = ".Removed-";
const std::string stagedPrefix = "." + StagedProject::NamePrefix();

// Whether a change directory holds a record that is not put back, or one that cannot be read,
// which start-up leaves for a later put-back rather than delete.
bool HoldsLeftChange(const std::string& directory) {
    try {
        if (ChangeJournal::Left(directory)) {
            LOG(ERROR) << "Keeping " << std::quoted(directory) << ", which holds a change that is not put back.";
            return true;
        }
        return false;
    } catch (const std::exception& error) {
        LOG(ERROR) << "Keeping " << std::quoted(directory)
                   << ", whose record of a change cannot be read: " << error.what();
        return true;
    }
}

} // namespace

std::string Workspace::ProjectChangeDirectory(std::int32_t project) const {
    if (OnDifferentFileSystems(TemporaryDirectory(), ProjectDirectory(project))) {
        return ProjectDirectory(project) + "/" + hiddenChangeFolder;
    }
    return TemporaryProjectDirectory(project);
}

ChangeScope Workspace::ProjectChangeScope(std::int32_t project) const {
    return {m_root,
            {ProjectDirectory(project), TemporaryProjectDirectory(project)},
            ProjectDirectory(project),
            ProjectFilename(project)};
}

bool Workspace::ChangeLeft(std::int32_t project) const {
    for (const auto& directory :
         {TemporaryProjectDirectory(project), ProjectDirectory(project) + "/" + hiddenChangeFolder}) {
        if (LinkOnTheWay(directory).empty() && HoldsLeftChange(directory)) {
            return true;
        }
    }
    return false;
}

void Workspace::PutBackChange(std::int32_t project) const {
    for (const auto& directory :
         {TemporaryProjectDirectory(project), ProjectDirectory(project) + "/" + hiddenChangeFolder}) {
        // The workspace follows no link, so no record of its own lies behind one.
        if (LinkOnTheWay(directory).empty()) {
            ChangeJournal::PutBackLeft(ProjectChangeScope(project), directory);
        }
    }
}

void Workspace::PutBackChanges() const {
    std::set<std::int32_t> projects;
    for (const auto& directory : {TemporaryDirectory(), ProjectsDirectory()}) {
        std::error_code error;
        for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
            const std::int32_t project = NameIndex(entry->path().filename().string(), ProjectPrefix());
            if (project >= 1) {
                projects.insert(project);
            }
        }
    }
    for (const auto project : projects) {
        try {
            PutBackChange(project);
        } catch (const std::exception& error) {
            LOG(ERROR) << "Cannot put back a change of project " << project << " that was cut short: " << error.what()
                       << " Its files are left as they are.";
        }
    }
}

void Workspace::RemoveLeftovers() const {
    if (LeaveLinked(ProjectsDirectory())) {
        return;
    }
    std::error_code error;
    for (fs::directory_iterator entry(ProjectsDirectory(), error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        std::string leftover;
        if (name.compare(0, removedPrefix.size(), removedPrefix) == 0 ||
            name.compare(0, stagedPrefix.size(), stagedPrefix) == 0) {
            leftover = entry->path().string();
        } else if (NameIndex(name, ProjectPrefix()) >= 1) {
            const std::string folder = entry->path().string() + "/" + hiddenChangeFolder;
            if (PathExists(folder) && !HoldsLeftChange(folder)) {
                leftover = folder;
            }
        }
        if (!leftover.empty()) {
            RemoveWhatCan(leftover);
        }
    }
}

void Workspace::ClearTemporaryDirectory() {
    RequireRoot();
    const std::string directory = TemporaryDirectory();
    std::error_code error;
    const auto status = fs::symlink_status(directory, error);
    if (error && status.type() != fs::file_type::not_found) {
        KOR_THROW("Cannot read the temporary directory " + directory + ": " + error.message() + ".");
    }
    if (LeaveLinked(directory) || !fs::is_directory(status)) {
        return;
    }
    // Everything that can go goes before the first part that cannot is reported.
    std::optional<UndeletablePart> kept;
    for (fs::directory_iterator next(directory, error), end; !error && next != end; next.increment(error)) {
        const fs::directory_entry& entry = *next;
        const std::string name = entry.path().filename().string();
        // The files of a change that could not be put back are all that is left of some of the
        // project's files: they stay until the change is put back. A record set aside stays for
        // whoever wants it.
        if (ChangeJournal::IsSetAside(name) ||
            (NameIndex(name, ProjectPrefix()) >= 1 && HoldsLeftChange(entry.path().string()))) {
            continue;
        }
        const auto left = PartsLeftAfterDeleting(entry.path().string());
        if (!left.empty() && !kept) {
            kept = left.front();
        }
    }
    if (error) {
        KOR_THROW("Cannot read the temporary directory " + directory + ": " + error.message() + ".");
    }
    if (kept) {
        KOR_THROW("Cannot delete " + kept->path + ": " + kept->cause + ".");
    }
}

} // namespace Kor::Sorn
