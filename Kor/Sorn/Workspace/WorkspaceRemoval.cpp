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

// A project whose folder lies behind a link, as a folder moved to another disk and linked back
// leaves it, is not removed: deleting the link alone would leave the folder elsewhere, unlisted,
// and deleting what lies behind it would reach outside the workspace.
[[noreturn]] void RefuseLinked(const std::string& directory, const FileSystem::WalkStop& stop) {
    RefuseRemoval(directory, StopCause(stop) + ". Move the folder that it leads to back to " + stop.path +
                                 " first, then remove the project");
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
    // The folder that each of them was judged as, by its device and inode numbers.
    std::vector<std::pair<dev_t, ino_t>> judged;
    // The projects whose temporary directories go: those removed, and those of no folder in the
    // projects folder. A project folder that cannot be seen keeps its change's record.
    std::vector<std::int32_t> gone;
    for (const auto index : projects) {
        const auto directory = ProjectDirectory(index);
        if (std::find(present.begin(), present.end(), index) != present.end() || stop.error == ENOENT ||
            stop.error == ENOTDIR) {
            continue;
        }
        if (stop.error == ELOOP) {
            RefuseLinked(directory, stop);
        }
        if (stop.error != 0) {
            RefuseRemoval(directory, StopCause(stop));
        }
        struct stat status {};
        if (const int error = folder.Status(ProjectName(index), status)) {
            if (error == ENOENT) {
                gone.push_back(index);
                continue;
            }
            RefuseRemoval(directory, std::strerror(error));
        }
        if (S_ISLNK(status.st_mode)) {
            RefuseLinked(directory, {ELOOP, directory});
        }
        if (const auto part = FindUndeletablePart(folder, ProjectName(index))) {
            RefuseRemoval(part->path, part->cause);
        }
        present.push_back(index);
        judged.emplace_back(status.st_dev, status.st_ino);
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
    for (std::size_t i = 0; i < present.size(); ++i) {
        const std::string name = ProjectName(present[i]);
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
        // Another program may have put something else in the project's place since it was judged,
        // a link to the folder moved elsewhere say: that goes back, and the project is not removed.
        struct stat moved {};
        const int error = bin.Status(binName, moved);
        if (error == 0 && S_ISLNK(moved.st_mode)) {
            RefuseLinked(folder.PathOf(name), {ELOOP, folder.PathOf(name)});
        }
        if (error != 0 || std::make_pair(moved.st_dev, moved.st_ino) != judged[i]) {
            RefuseRemoval(folder.PathOf(name), error != 0 ? std::strerror(error)
                                                          : "another program put another file in its place meanwhile");
        }
        bins.push_back(binName);
    }
    moves.Commit();
    gone.insert(gone.end(), present.begin(), present.end());

    // The projects are gone now; what follows only frees their space.
    for (const auto& binName : bins) {
        DeleteWhatCan(bin, binName);
    }
    // A link in a project's place in the temporary area goes too, the link itself and nothing
    // behind it, so that the next project given the number starts clean.
    FileSystem::WalkStop temporaryStop;
    const FolderHandle temporary = FolderBelowRoot(TemporaryDirectory(), temporaryStop);
    for (const auto index : gone) {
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
