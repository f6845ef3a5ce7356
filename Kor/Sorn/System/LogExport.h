#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Kor/Core/FolderHandle.h"

// What a log archive for support holds: the system profile, the newest log images and the newest
// log files, within fixed budgets.
//
// Every file is named by its entry in a folder held open (FileSystem::FolderHandle), reached from
// the workspace root without following a link: a log folder that another process swaps for a link
// while the archive is made leads no listing, size or reading into a folder of the user's.
namespace Kor::Sorn::LogExport {

// The running total of chosen sizes may reach these counts, not exceed them: the first for the
// profile and log-image files, the second for everything.
constexpr std::uint64_t profileAndImagesBudget = 16777216;
constexpr std::uint64_t totalBudget = 33554432;

// The controller's log on a scanner.
const std::string& ControllerLogFilename();

// A file of the archive: the folder that holds it, its name there, and the path that names it in
// messages and, relative to the logs folder, in the archive.
struct ChosenFile {
    std::shared_ptr<const FileSystem::FolderHandle> folder;
    std::string name;
    std::string path;
};

// The files of the archive, in order: the regular files below the profile folder, then those in
// the log-images folder (both sorted by path), while the running total of their sizes stays within
// the first budget; then the log files "info.*" of the logs folder, newest (greatest name) first,
// while it stays within the second. A file that overflows a budget ends its part, and its size
// stays in the total. Empty files and symbolic links are never taken; a folder not given (none
// there) gives nothing. Throws "Cannot read <folder>: <cause>." for a folder that cannot be listed.
std::vector<ChosenFile> ChooseFiles(const FileSystem::FolderHandle* profile, const FileSystem::FolderHandle* images,
                                    const FileSystem::FolderHandle& logs);

// Writes the system profile into a new file of that name in the folder; when the profile cannot be
// made, the line "Cannot create the system profile: " and the reason.
void WriteSystemProfile(const FileSystem::FolderHandle& folder, const std::string& name);

// Writes the kernel's log of the current boot into a new file of that name in the folder; a
// failure is logged only.
void WriteKernelLog(const FileSystem::FolderHandle& folder, const std::string& name);

} // namespace Kor::Sorn::LogExport
