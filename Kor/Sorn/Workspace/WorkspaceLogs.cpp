#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include <glog/logging.h>

#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/Logging.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceLogging.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

constexpr const char* linkBasename = "latest";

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
        if (!entry.is_regular_file() || entry.is_symlink() || !IsLogFileName(name)) {
            continue;
        }
        LogFile file;
        file.path = entry.path();
        file.size = entry.file_size();
        file.changed = FileSystem::Time(entry.path()).changed;
        file.current = current.count(name) > 0;
        files.push_back(std::move(file));
    }
    return files;
}

// Removes the oldest log files until the rest fit under the limit; the current ones stay.
void TrimLogs(const std::string& logs, std::uint64_t limit) {
    std::vector<LogFile> files = LogFiles(logs);
    std::uint64_t total = 0;
    for (const auto& file : files) {
        total += file.size;
    }
    std::sort(files.begin(), files.end(), [](const LogFile& left, const LogFile& right) {
        return std::tie(left.changed, left.path) < std::tie(right.changed, right.path);
    });
    for (const auto& file : files) {
        if (total <= limit) {
            break;
        }
        if (file.current) {
            continue;
        }
        // Reached from the workspace's root, which holds the logs' folder: a link swapped in that
        // folder's place since it was listed is not followed.
        RemoveTreeBelow(fs::path(logs).parent_path().string(), file.path.string());
        total -= file.size;
    }
}

// Keeps the log files near the limit while the process runs. glog alone would grow one file per
// severity for ever: this sink counts what is logged and starts new files when the current
// information file is full (a new file name extension makes glog close every current file),
// and every few mebibytes it removes the oldest finished files as the start-up trimming does.
// glog's own size limit (FLAGS_max_log_size) cannot serve: its new files are named by the second,
// so a second new file within one second fails and the lines go nowhere until the next second;
// and it counts a file's size on across a change of extension. It is set as high as glog takes.
class LogBudget : public google::LogSink {
public:
    void Watch(const std::string& logs) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_logs = logs;
        m_logged = 0;
        m_infoFile = 0;
    }

    // Called with glog's own locks held: it only counts, and nothing here may log.
    void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
              const char*, std::size_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::uint64_t line = length + lineOverhead;
        // A message goes into the file of its own severity and of every severity below it.
        m_logged += line * (static_cast<std::uint64_t>(std::clamp(severity, 0, 2)) + 1);
        m_infoFile += line;
    }

    // Called after each message with glog's locks released, so glog may be called again.
    void WaitTillSent() override {
        bool rotate = false;
        bool trim = false;
        std::string logs;
        std::uint64_t rotation = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_logs.empty()) {
                return;
            }
            if (m_infoFile >= Internal::logFileLimit) {
                rotate = true;
                m_infoFile = 0;
                rotation = ++m_rotations;
            }
            if (m_logged >= Internal::logTrimmingStep) {
                trim = true;
                m_logged = 0;
                logs = m_logs;
            }
        }
        if (rotate) {
            google::SetLogFilenameExtension(("." + std::to_string(rotation)).c_str());
        }
        if (trim) {
            try {
                TrimLogs(logs, Internal::logLimit);
            } catch (...) {
                // A log directory that cannot be trimmed now is tried again after the next step.
            }
        }
    }

private:
    // Room for the time, thread and source location that glog writes before each message.
    static constexpr std::uint64_t lineOverhead = 64;

    std::mutex m_mutex;
    std::string m_logs;
    std::uint64_t m_logged = 0;
    std::uint64_t m_infoFile = 0;
    std::uint64_t m_rotations = 0;
};

} // namespace

void Workspace::RemoveOldLogs(std::uint64_t limit) {
    RequireRoot();
    if (!LeaveLinked(LogsDirectory())) {
        TrimLogs(LogsDirectory(), limit);
    }
}

void Workspace::ClearLogs() {
    RequireRoot();
    Empty(LogImagesDirectory());
    Empty(LogProfileDirectory());
    if (LeaveLinked(LogsDirectory())) {
        return;
    }
    for (const auto& file : LogFiles(LogsDirectory())) {
        if (!file.current) {
            RemoveTreeBelow(m_root, file.path.string());
        }
    }
}

namespace Internal {

int DirectLogging(const std::string& logs) {
    // glog keeps the pointers it is given, so the destinations live as long as the process.
    static std::string destinations[3];
    if (google::IsGoogleLoggingInitialized()) {
        google::ShutdownGoogleLogging();
    }
    google::SetVLOGLevel("trust_region_minimizer", 0);
    google::SetVLOGLevel("compressed_row_sparse_matrix", 0);
    FLAGS_v = 1;
    Logging::Internal::threadVerbosity = 1;
    FLAGS_log_dir = logs;
    // glog reports every log file that it cannot open on standard error, twice per severity and
    // again every few dozen messages; an empty destination makes it write no file of that
    // severity, and say nothing. The caller warns once instead.
    const int unwritable = faccessat(AT_FDCWD, logs.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
    const google::LogSeverity severities[3] = {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR};
    const char* prefixes[3] = {"/info.", "/warning.", "/error."};
    for (int i = 0; i < 3; ++i) {
        destinations[i] = unwritable != 0 ? std::string() : logs + prefixes[i];
        google::SetLogDestination(severities[i], destinations[i].c_str());
    }
    for (const auto severity : severities) {
        google::SetLogSymlink(severity, linkBasename);
    }
    google::InitGoogleLogging("");
    FLAGS_max_log_size = 4095;
    // Made once and never destroyed: glog may call its sinks until the very end of the process.
    static LogBudget* const budget = new LogBudget;
    // A log directory that is a link is not the workspace's to trim (see Workspace::LeaveLinked).
    std::error_code error;
    budget->Watch(fs::is_symlink(fs::symlink_status(logs, error)) ? std::string() : logs);
    // Shutting glog down drops its sinks; removing first keeps the sink from being added twice.
    google::RemoveLogSink(budget);
    google::AddLogSink(budget);
    return unwritable;
}

} // namespace Internal

} // namespace Kor::Sorn
