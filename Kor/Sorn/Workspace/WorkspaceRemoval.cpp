#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Workspace/FileExchange.h"
#include "Kor/Sorn/Workspace/Rollback.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

[[noreturn]] void RefuseRemoval(const std::string& path, const std::string& cause) {
    KOR_THROW("Cannot remove " + path + ": " + cause + ".");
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
    Rollback moves;
    std::vector<std::string> bins;
    for (const auto index : projects) {
        const auto directory = ProjectDirectory(index);
        std::error_code error;
        if (LeaveLinked(directory) || !fs::exists(fs::symlink_status(directory, error))) {
            continue;
        }
        const auto bin = FreeName(AsidePath("Removed-" + ProjectName(index)));
        if (std::rename(directory.c_str(), bin.c_str()) != 0) {
            RefuseRemoval(directory, std::strerror(errno));
        }
        moves.Done([bin, directory] { RenameFile(bin, directory); });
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
