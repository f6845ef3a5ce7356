#include <filesystem>
#include <iomanip>
#include <optional>
#include <set>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"
#include "Kor/Sorn/Workspace/Recovery/ChangePutBack.h"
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

// Whether a change directory holds a record that is not put back, or one that cannot be read or
// that a link lies on the way to, which start-up leaves for a later put-back rather than delete.
bool HoldsLeftChange(const std::string& root, const std::string& directory) {
    try {
        if (ChangeJournal::Left(directory, root)) {
            LOG(ERROR) << "Keeping " << std::quoted(directory) << ", which holds a change that is not put back.";
            return true;
        }
        return false;
    } catch (const std::exception& error) {
        LOG(ERROR) << "Keeping " << std::quoted(directory) << ": " << error.what();
        return true;
    }
}

} // namespace

std::vector<UndeletablePart> Workspace::DeleteChangeDirectory(const std::string& directory) const {
    if (LeaveLinked(directory)) {
        return {};
    }
    const std::string record = ChangeFolder(directory);
    std::vector<std::string> strays;
    try {
        RecordFolders folders(m_root);
        strays = StraysIn(folders, record);
    } catch (const std::exception& error) {
        LOG(ERROR) << "Keeping " << std::quoted(directory) << ", whose record of a change cannot be read: "
                   << error.what();
        return {};
    }
    if (strays.empty()) {
        return PartsLeftAfterDeleting(directory);
    }
    // What another program or the user put into the record's folder is theirs: the folder stays
    // with it, and the rest goes.
    for (const auto& stray : strays) {
        LOG(WARNING) << "Leaving " << record << "/" << stray << ", which is no record of a change of these files.";
    }
    std::vector<UndeletablePart> left;
    std::error_code error;
    for (fs::directory_iterator next(directory, error), end; !error && next != end; next.increment(error)) {
        if (next->path().string() != record) {
            const auto parts = PartsLeftAfterDeleting(next->path().string());
            left.insert(left.end(), parts.begin(), parts.end());
        }
    }
    if (error) {
        left.push_back({directory, error.message()});
    }
    return left;
}

void Workspace::RemoveChangeDirectory(const std::string& directory) const {
    RequireRoot();
    DeleteChangeDirectory(directory);
}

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
        if (HoldsLeftChange(m_root, directory)) {
            return true;
        }
    }
    return false;
}

void Workspace::PutBackChange(std::int32_t project) const {
    // A record behind a link cannot be told from none: the put-back refuses the project, naming
    // the link, and follows it nowhere.
    for (const auto& directory :
         {TemporaryProjectDirectory(project), ProjectDirectory(project) + "/" + hiddenChangeFolder}) {
        ChangeJournal::PutBackLeft(ProjectChangeScope(project), directory);
    }
}

Project Workspace::RecoveredProject(std::int32_t project) const {
    // No project has a number below 1, nor a change to put back: reading it says so.
    if (project >= 1) {
        // A project behind a link is refused for that first, as a reading of it is.
        RequireNoLink(ProjectFilename(project));
        PutBackChange(project);
    }
    return OpenProject(project);
}

void Workspace::PutBackChanges() const {
    std::set<std::int32_t> projects;
    for (const auto& directory : {TemporaryDirectory(), ProjectsDirectory()}) {
        // The names behind a link are no projects of this workspace; the put-back of each project
        // refuses a link on its way.
        if (!LinkOnTheWay(directory).empty()) {
            continue;
        }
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
            LOG(ERROR) << "Leaving project " << project << " as it is: " << error.what();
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
            if (PathExists(folder) && !HoldsLeftChange(m_root, folder)) {
                DeleteChangeDirectory(folder);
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
        const bool project = NameIndex(name, ProjectPrefix()) >= 1;
        if (ChangeJournal::IsSetAside(name) || (project && HoldsLeftChange(m_root, entry.path().string()))) {
            continue;
        }
        const auto left =
            project ? DeleteChangeDirectory(entry.path().string()) : PartsLeftAfterDeleting(entry.path().string());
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
