#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>

#include <sys/stat.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Workspace/FileExchange.h"
#include "Kor/Sorn/Workspace/Rollback.h"
#include "Kor/Sorn/Workspace/Workspace.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

[[noreturn]] void RefuseRemoval(const std::string& path, const std::string& cause) {
    KOR_THROW("Cannot remove " + path + ": " + cause + ".");
}

bool SameFileSystem(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

std::string FreeName(const std::string& base) {
    std::string name = base;
    std::error_code error;
    for (int number = 2; fs::exists(fs::symlink_status(name, error)); ++number) {
        name = base + "-" + std::to_string(number);
    }
    return name;
}

// Everything below the directory, each entry after everything inside it, links not followed.
std::vector<std::string> EntriesDeepestFirst(const std::string& directory) {
    std::vector<std::string> entries;
    try {
        for (const auto& entry : fs::recursive_directory_iterator(directory)) {
            entries.push_back(entry.path().string());
        }
    } catch (const fs::filesystem_error& error) {
        RefuseRemoval(error.path1().empty() ? directory : error.path1().string(), error.code().message());
    }
    // Listed as found, every folder comes before what it holds.
    std::reverse(entries.begin(), entries.end());
    return entries;
}

// Moves the project's directory, entry by entry, into the new folder bin on its file system; each
// move is recorded for taking back. The project file goes last but the directory
// itself, so the project stays listed and openable until nothing else is left to move.
void MoveAway(Rollback& rollback, const std::string& directory, const std::string& projectFile,
              const std::string& bin) {
    if (mkdir(bin.c_str(), 0700) != 0) {
        RefuseRemoval(directory, std::strerror(errno));
    }
    rollback.Done([bin] { fs::remove(bin); });
    std::error_code error;
    auto entries = fs::is_directory(fs::symlink_status(directory, error)) ? EntriesDeepestFirst(directory)
                                                                          : std::vector<std::string>{};
    const auto file = std::find(entries.begin(), entries.end(), projectFile);
    if (file != entries.end()) {
        std::rotate(file, file + 1, entries.end());
    }
    entries.push_back(directory);
    std::size_t number = 0;
    for (const auto& entry : entries) {
        const std::string moved = bin + "/" + std::to_string(number++);
        if (std::rename(entry.c_str(), moved.c_str()) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            RefuseRemoval(entry, std::strerror(errno));
        }
        rollback.Done([moved, entry] { RenameFile(moved, entry); });
    }
}

} // namespace

void Workspace::RemoveProject(std::int32_t index) {
    RemoveProjects({index});
}

void Workspace::RemoveProjects(const std::vector<std::int32_t>& projects) {
    RequireRoot();
    Rollback moves;
    std::vector<std::string> bins;
    for (const auto index : projects) {
        const auto directory = ProjectDirectory(index);
        std::error_code error;
        if (LeaveLinked(directory) || !fs::exists(fs::symlink_status(directory, error))) {
            continue;
        }
        // The temporary directory, emptied at every start, takes what cannot be deleted now; a
        // move into it needs one file system, else the folder stays beside the projects.
        const std::string name = "Removed-" + ProjectName(index);
        const auto bin = SameFileSystem(TemporaryDirectory(), directory) ? FreeName(TemporaryDirectory() + "/" + name)
                                                                         : FreeName(ProjectsDirectory() + "/." + name);
        MoveAway(moves, directory, ProjectFilename(index), bin);
        bins.push_back(bin);
    }
    moves.Commit();

    // The projects are gone now; what follows only frees their space.
    for (const auto& bin : bins) {
        std::error_code error;
        fs::remove_all(bin, error);
        if (error) {
            LOG(WARNING) << "Cannot delete the files of a removed project in " << std::quoted(bin) << ": "
                         << error.message() << ".";
        }
    }
    for (const auto index : projects) {
        try {
            RemovePath(TemporaryProjectDirectory(index));
        } catch (const std::exception& error) {
            LOG(WARNING) << "Cannot delete the temporary directory of removed project " << index << ": "
                         << error.what();
        }
    }
}

} // namespace Kor::Sorn
