#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a log archive for support holds: the system profile, the newest log images and the newest
// log files, within fixed budgets.
namespace Kor::Sorn::LogExport {

// The running total of chosen sizes may reach these counts, not exceed them: the first for the
// profile and log-image files, the second for everything.
constexpr std::uint64_t profileAndImagesBudget = 16777216;
constexpr std::uint64_t totalBudget = 33554432;

// The controller's log on a scanner.
const std::string& ControllerLogFilename();

// The files of the archive, in order: the regular files below the profile directory, then those
// in the log-images directory (both sorted by path), while the running total of their sizes stays
// within the first budget; then the log files "info.*" of the logs directory, newest (greatest
// name) first, while it stays within the second. A file that overflows a budget ends its part,
// and its size stays in the total. Empty files and symbolic links are never taken; a missing
// directory gives nothing.
std::vector<std::string> ChooseFiles(const std::string& profileDirectory, const std::string& imagesDirectory,
                                     const std::string& logsDirectory);

// Writes the system profile into the file; when the profile cannot be made, the line "Cannot create
// the system profile: " and the reason.
void WriteSystemProfile(const std::string& path);

// Writes the kernel's log of the current boot into the file; a failure is logged only.
void WriteKernelLog(const std::string& path);

} // namespace Kor::Sorn::LogExport
