#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"
#include "Kor/Sorn/Workspace/Recovery/Rollback.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"
#include "Kor/Sorn/Workspace/Workspace.h"

namespace Kor::Sorn {

namespace {

using FileSystem::FolderHandle;

[[noreturn]] void RefuseRemoval(const std::string& path, const std::string& cause) {
    KOR_THROW("Cannot remove " + path + ": " + cause + ".");
}

std::string MovedIntoRefusal(const std::string& bin, const std::string& cause) {
    return "it cannot be moved into " + bin + " to be deleted there: " + cause;
}

// Why the project's folder could not be renamed to the bin, from the rename's error: the bin's
// folder when it lies elsewhere and cannot be written (a folder that is a read-only mount of its
// own answers the rename only "Invalid cross-device link"), or else the project itself, its
// folder named when that one is read-only. The project is what could not be removed either way;
// the cause says which folder stood in the way.
std::string RenameRefusal(const FolderHandle& bin, bool elsewhere, const std::string& project, int error) {
    if (elsewhere && faccessat(bin.Descriptor(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return MovedIntoRefusal(bin.Path(), std::strerror(errno));
    }
    return FileSystem::ChangeCause(project, error);
}

std::string FreeName(const FolderHandle& folder, const std::string& base) {
    std::string name = base;
    struct stat status {};
    for (int number = 2; folder.Status(name, status) == 0; ++number) {
        name = base + "-" + std::to_string(number);
    }
    return name;
}

} // namespace

void Workspace::RemoveProject(std::int32_t index) {
    RemoveProjects({index});
}

void Workspace::RemoveProjects(const std::vector<std::int32_t>& projects) {
    RequireRoot();
    // Every step goes through the projects folder, the bin's folder and the temporary area as
    // they were opened, each reached from the root through folders alone: none that another
    // process swaps for a link meanwhile leads a judgement, a rename or a deletion out of the
    // workspace.
    FileSystem::WalkStop stop;
    const FolderHandle folder = FolderBelowRoot(ProjectsDirectory(), stop);
    // A project that could be renamed away but not deleted would leave files that no listing
    // shows, so every project is judged whole before any moves.
    std::vector<std::int32_t> present;
    for (const auto index : projects) {
        const auto directory = ProjectDirectory(index);
        if (std::find(present.begin(), present.end(), index) != present.end() || LeaveLinked(directory, stop) ||
            stop.error == ENOENT || stop.error == ENOTDIR) {
            continue;
        }
        if (stop.error != 0) {
            RefuseRemoval(directory, StopCause(stop));
        }
        struct stat status {};
        if (const int error = folder.Status(ProjectName(index), status)) {
            if (error == ENOENT) {
                continue;
            }
            RefuseRemoval(directory, std::strerror(error));
        }
        if (S_ISLNK(status.st_mode)) {
            LeaveLinked(directory, {ELOOP, directory});
            continue;
        }
        if (const auto part = FindUndeletablePart(folder, ProjectName(index))) {
            RefuseRemoval(part->path, part->cause);
        }
        present.push_back(index);
    }

    FolderHandle bin;
    std::string prefix;
    if (!present.empty()) {
        const std::string aside = AsidePath("Removed-");
        const std::size_t slash = aside.rfind('/');
        const std::string binFolder = aside.substr(0, slash);
        prefix = aside.substr(slash + 1);
        FileSystem::WalkStop binStop;
        bin = FolderBelowRoot(binFolder, binStop);
        if (binStop.error != 0) {
            RefuseRemoval(ProjectDirectory(present.front()), MovedIntoRefusal(binFolder, StopCause(binStop)));
        }
    }
    const bool elsewhere = bin.IsOpen() && bin.Path() != folder.Path();
    Rollback moves;
    std::vector<std::string> bins;
    for (const auto index : present) {
        const std::string name = ProjectName(index);
        const std::string binName = FreeName(bin, prefix + name);
        if (const int error = folder.Rename(name, bin, binName)) {
            RefuseRemoval(folder.PathOf(name), RenameRefusal(bin, elsewhere, folder.PathOf(name), error));
        }
        moves.Done([&folder, &bin, name, binName] {
            if (const int error = bin.Rename(binName, folder, name)) {
                KOR_THROW("Cannot rename " + bin.PathOf(binName) + " to " + folder.PathOf(name) + ": " +
                          FileSystem::ChangeCause(folder.PathOf(name), error) + ".");
            }
        });
        bins.push_back(binName);
    }
    moves.Commit();

    // The projects are gone now; what follows only frees their space.
    for (const auto& binName : bins) {
        DeleteWhatCan(bin, binName);
    }
    // A link in a project's place in the temporary area goes too, the link itself and nothing
    // behind it, so that the next project given the number starts clean.
    FileSystem::WalkStop temporaryStop;
    const FolderHandle temporary = FolderBelowRoot(TemporaryDirectory(), temporaryStop);
    for (const auto index : projects) {
        const std::string directory = TemporaryProjectDirectory(index);
        if (LeaveLinked(directory, temporaryStop) || temporaryStop.error == ENOENT || temporaryStop.error == ENOTDIR) {
            continue;
        }
        if (temporaryStop.error != 0) {
            WarnOfPartsLeft(directory, {{directory, std::strerror(temporaryStop.error)}});
            continue;
        }
        DeleteWhatCan(temporary, ProjectName(index));
    }
}

} // namespace Kor::Sorn
