#pragma once

#include <cstdint>
#include <string>

#include "Kor/Core/FolderHandle.h"

namespace Kor::Sorn::Internal {

// What the log files of a workspace may take together: trimmed to this at start-up and, while
// the process runs, again after every trimming step of logging.
constexpr std::uint64_t logLimit = 33554432;
constexpr std::uint64_t logTrimmingStep = 4194304;
// New log files are started when the current information file (which holds every message)
// reaches this size, so the current files of the three severities stay well under the limit.
constexpr std::uint64_t logFileLimit = 8388608;

// Sends the process's logging into the log folder held (its path is "logs"): one file per
// severity, "latest" links, and the folder kept under the limit, every file and link made in that
// very folder wherever it lies by now. Returns 0, or the error number that says why the folder
// cannot take files; logging then goes to no file at all, as it does without a folder.
int DirectLogging(const std::string& logs, const FileSystem::FolderHandle* folder);

} // namespace Kor::Sorn::Internal
