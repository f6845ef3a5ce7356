#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Workspace/Recovery/FileExchange.h"
#include "Kor/Sorn/Workspace/Recovery/Rollback.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

[[noreturn]] void RefuseRemoval(const std::string& path, const std::string& cause) {
    KOR_THROW("Cannot remove " + path + ": " + cause + ".");
}

// Why the project's folder could not be renamed to the bin, from the rename's error: the bin's
// folder when it lies elsewhere and cannot be written (a folder that is a read-only mount of its
// own answers the rename only "Invalid cross-device link"), or else the project itself. The
// project is what could not be removed either way; the cause says which folder stood in the way.
std::string RenameRefusal(const std::string& project, const std::string& bin, int error) {
    const fs::path folder = fs::path(bin).parent_path();
    if (folder != fs::path(project).parent_path() &&
        faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return "it cannot be moved into " + folder.string() + " to be deleted there: " + std::strerror(errno);
    }
    return std::strerror(error);
}

std::string FreeName(const std::string& base) {
    std::string name = base;
    std::error_code error;
    for (int number = 2; fs::exists(fs::symlink_status(name, error)); ++number) {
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
    // A project that could be renamed away but not deleted would leave files that no listing
    // shows, so every project is judged whole before any moves.
    std::vector<std::int32_t> present;
    for (const auto index : projects) {
        const auto directory = ProjectDirectory(index);
        std::error_code error;
        if (std::find(present.begin(), present.end(), index) != present.end() || LeaveLinked(directory) ||
            !fs::exists(fs::symlink_status(directory, error))) {
            continue;
        }
        if (const auto part = FindUndeletablePart(directory)) {
            RefuseRemoval(part->path, part->cause);
        }
        present.push_back(index);
    }
    Rollback moves;
    std::vector<std::string> bins;
    for (const auto index : present) {
        const auto directory = ProjectDirectory(index);
        const auto bin = FreeName(AsidePath("Removed-" + ProjectName(index)));
        if (std::rename(directory.c_str(), bin.c_str()) != 0) {
            RefuseRemoval(directory, RenameRefusal(directory, bin, errno));
        }
        moves.Done([bin, directory] { RenameFile(bin, directory); });
        bins.push_back(bin);
    }
    moves.Commit();

    // The projects are gone now; what follows only frees their space.
    for (const auto& bin : bins) {
        DeleteWhatCan(bin);
    }
    for (const auto index : projects) {
        RemoveWhatCan(TemporaryProjectDirectory(index));
    }
}

} // namespace Kor::Sorn
