/*
 * Points glog at a logs directory and deletes the log files it has left there. DirectLogging sets
 * the file prefixes and the link name, and the listing code recognises files and finds the ones in
 * use by those same strings, so the two must change together. RemoveOldLogs and ClearLogs both
 * work from that listing and spare the files in use.
 */
#include <algorithm>
#include <filesystem>
#include <set>
#include <tuple>

#include <glog/logging.h>

#include "Kor/Core/FileSystem.h"
#include "Kor/Core/Logging.h"
#include "Kor/Sorn/Workspace.h"
#include "Kor/Sorn/WorkspaceLogging.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

constexpr const char* linkBasename = "latest";

// rfind with position 0 can match at the start alone, which makes this a prefix test: "info.x"
// passes and "my.info.x" does not.
bool IsLogFileName(const std::string& name) {
    for (const char* prefix : {"info.", "warning.", "error."}) {
        if (name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The files that the "latest" links point at: the files glog writes to now.
std::set<std::string> CurrentLogFiles(const std::string& logs) {
    std::set<std::string> current;
    for (const char* severity : {"INFO", "WARNING", "ERROR"}) {
        const fs::path link = fs::path(logs) / (std::string(linkBasename) + "." + severity);
        std::error_code error;
        // With the error code passed, a link that is missing or cannot be examined is skipped
        // rather than thrown on.
        if (fs::is_symlink(fs::symlink_status(link, error))) {
            current.insert(fs::read_symlink(link).string());
        }
    }
    return current;
}

struct LogFile {
    fs::path path;
    std::uint64_t size = 0;
    std::int64_t changed = 0;
    bool current = false;
};

// The log files written by glog into the directory; links and any other file are not theirs.
std::vector<LogFile> LogFiles(const std::string& logs) {
    const std::set<std::string> current = CurrentLogFiles(logs);
    std::vector<LogFile> files;
    for (const auto& entry : fs::directory_iterator(logs)) {
        const std::string name = entry.path().filename().string();
        // is_regular_file follows links, so a link to a log file would pass it; the separate
        // is_symlink test keeps links out.
        if (!entry.is_regular_file() || entry.is_symlink() || !IsLogFileName(name)) {
            continue;
        }
        LogFile file;
        file.path = entry.path();
        file.size = entry.file_size();
        file.changed = FileSystem::Time(entry.path()).changed;
        // Bare file names are compared, which works because glog writes its links with the file
        // name alone as target.
        file.current = current.count(name) > 0;
        files.push_back(std::move(file));
    }
    return files;
}

} // namespace

void Workspace::RemoveOldLogs(std::uint64_t limit) {
    RequireRoot();
    std::vector<LogFile> files = LogFiles(LogsDirectory());
    std::uint64_t total = 0;
    for (const auto& file : files) {
        total += file.size;
    }
    // Smallest change time first, with the path deciding between equal times so that the order is
    // fixed.
    std::sort(files.begin(), files.end(), [](const LogFile& left, const LogFile& right) {
        return std::tie(left.changed, left.path) < std::tie(right.changed, right.path);
    });
    for (const auto& file : files) {
        // With a limit of 32 and files of 10, 20 and 15, oldest first, the total falls from 45 to
        // 35 to 15 and the third stays. Files in use count towards the total but are not deleted,
        // so it can end above the limit.
        if (total <= limit) {
            break;
        }
        if (file.current) {
            continue;
        }
        fs::remove(file.path);
        total -= file.size;
    }
}

void Workspace::ClearLogs() {
    RequireRoot();
    FileSystem::ClearDirectory(LogImagesDirectory());
    FileSystem::ClearDirectory(LogProfileDirectory());
    for (const auto& file : LogFiles(LogsDirectory())) {
        // glog may still hold a current file open; on Linux, deleting it would send later messages
        // to a file with no name.
        if (!file.current) {
            fs::remove(file.path);
        }
    }
}

namespace Internal {

void DirectLogging(const std::string& logs) {
    // glog keeps the pointers it is given, so the destinations live as long as the process.
    static std::string destinations[3];
    // glog refuses a second initialisation, so a process that creates another workspace has to
    // shut it down first.
    if (google::IsGoogleLoggingInitialized()) {
        google::ShutdownGoogleLogging();
    }
    google::SetVLOGLevel("trust_region_minimizer", 0);
    google::SetVLOGLevel("compressed_row_sparse_matrix", 0);
    FLAGS_v = 1;
    Logging::Internal::threadVerbosity = 1;
    FLAGS_log_dir = logs;
    const google::LogSeverity severities[3] = {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR};
    const char* prefixes[3] = {"/info.", "/warning.", "/error."};
    for (int i = 0; i < 3; ++i) {
        destinations[i] = logs + prefixes[i];
        google::SetLogDestination(severities[i], destinations[i].c_str());
    }
    for (const auto severity : severities) {
        // glog appends the severity's name, giving "latest.INFO" and so on, the names
        // CurrentLogFiles looks up.
        google::SetLogSymlink(severity, linkBasename);
    }
    google::InitGoogleLogging("");
}

} // namespace Internal

} // namespace Kor::Sorn
