#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/Logging.h"
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceLogging.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

using FileSystem::FolderHandle;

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
std::set<std::string> CurrentLogFiles(const FolderHandle& logs) {
    std::set<std::string> current;
    for (const char* severity : {"INFO", "WARNING", "ERROR"}) {
        const std::string link = std::string(linkBasename) + "." + severity;
        char target[PATH_MAX];
        const ssize_t length = readlinkat(logs.Descriptor(), link.c_str(), target, sizeof target);
        if (length >= 0) {
            current.emplace(target, static_cast<std::size_t>(length));
        } else if (errno != ENOENT && errno != EINVAL) {
            FileSystem::ThrowStepError("read", logs.PathOf(link), std::error_code(errno, std::generic_category()));
        }
    }
    return current;
}

struct LogFile {
    std::string name;
    std::uint64_t size = 0;
    std::int64_t changed = 0;
    bool current = false;
};

// The log files written by glog into the folder held; links and any other file are not theirs.
std::vector<LogFile> LogFiles(const FolderHandle& logs) {
    const std::set<std::string> current = CurrentLogFiles(logs);
    std::vector<std::string> names;
    if (const int error = logs.Names(names)) {
        KOR_THROW("Cannot read " + logs.Path() + ": " + FileSystem::FolderCause(logs.Path(), error) + ".");
    }
    std::vector<LogFile> files;
    for (const auto& name : names) {
        struct stat status {};
        if (!IsLogFileName(name)) {
            continue;
        }
        if (const int error = logs.Status(name, status)) {
            // Gone since the listing: nothing to count.
            if (error == ENOENT) {
                continue;
            }
            FileSystem::ThrowStepError("read", logs.PathOf(name), std::error_code(error, std::generic_category()));
        }
        if (S_ISREG(status.st_mode)) {
            files.push_back(
                {name, static_cast<std::uint64_t>(status.st_size), status.st_ctim.tv_sec, current.count(name) > 0});
        }
    }
    return files;
}

// Removes the oldest log files of the folder held until the rest fit under the limit; the current
// ones stay. Every step names an entry of the folder held: a link swapped in the folder's place
// meanwhile leads nothing out of it.
void TrimLogs(const FolderHandle& logs, std::uint64_t limit) {
    std::vector<LogFile> files = LogFiles(logs);
    std::uint64_t total = 0;
    for (const auto& file : files) {
        total += file.size;
    }
    std::sort(files.begin(), files.end(), [](const LogFile& left, const LogFile& right) {
        return std::tie(left.changed, left.name) < std::tie(right.changed, right.name);
    });
    for (const auto& file : files) {
        if (total <= limit) {
            break;
        }
        if (file.current) {
            continue;
        }
        RemoveTree(logs, file.name);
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
    // The folder held, or none to trim nothing.
    void Watch(const FolderHandle* logs) {
        int error = 0;
        auto held = logs != nullptr ? std::make_shared<const FolderHandle>(logs->Again(error)) : nullptr;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_logs = error == 0 ? std::move(held) : nullptr;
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
        std::shared_ptr<const FolderHandle> logs;
        std::uint64_t rotation = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_logs) {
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
                TrimLogs(*logs, Internal::logLimit);
            } catch (...) {
                // A log directory that cannot be trimmed now is tried again after the next step.
            }
        }
    }

private:
    // Room for the time, thread and source location that glog writes before each message.
    static constexpr std::uint64_t lineOverhead = 64;

    std::mutex m_mutex;
    std::shared_ptr<const FolderHandle> m_logs;
    std::uint64_t m_logged = 0;
    std::uint64_t m_infoFile = 0;
    std::uint64_t m_rotations = 0;
};

} // namespace

FolderHandle Workspace::LogFolder(bool& linked) const {
    FileSystem::WalkStop stop;
    auto folder = FolderBelowRoot(LogsDirectory(), stop);
    linked = LeaveLinked(LogsDirectory(), stop);
    if (stop.error != 0 && !linked) {
        KOR_THROW("Cannot read " + LogsDirectory() + ": " + StopCause(stop) + ".");
    }
    return folder;
}

void Workspace::RemoveOldLogs(std::uint64_t limit) {
    RequireRoot();
    bool linked = false;
    const auto logs = LogFolder(linked);
    if (!linked) {
        TrimLogs(logs, limit);
    }
}

void Workspace::ClearLogs() {
    RequireRoot();
    Empty(LogImagesDirectory());
    Empty(LogProfileDirectory());
    bool linked = false;
    const auto logs = LogFolder(linked);
    if (linked) {
        return;
    }
    for (const auto& file : LogFiles(logs)) {
        if (!file.current) {
            RemoveTree(logs, file.name);
        }
    }
}

namespace Internal {

int DirectLogging(const std::string& logs, const FolderHandle* folder) {
    // glog keeps the pointers it is given, so the destinations live as long as the process, and
    // so does the folder that they name, held until glog is pointed elsewhere.
    static std::string destinations[3];
    static FolderHandle held;
    if (google::IsGoogleLoggingInitialized()) {
        google::ShutdownGoogleLogging();
    }
    google::SetVLOGLevel("trust_region_minimizer", 0);
    google::SetVLOGLevel("compressed_row_sparse_matrix", 0);
    FLAGS_v = 1;
    Logging::Internal::threadVerbosity = 1;
    FLAGS_log_dir = logs;
    // glog opens its files, and makes and replaces its "latest" links, by the paths that it is
    // given, each time anew. So it is given the folder held, through its descriptor: a link that
    // another process puts in the folder's place later leads no log line and no link out of it.
    int unwritable = 0;
    held = folder != nullptr ? folder->Again(unwritable) : FolderHandle();
    const std::string heldPath = "/proc/self/fd/" + std::to_string(held.Descriptor());
    // glog reports every log file that it cannot open on standard error, twice per severity and
    // again every few dozen messages; an empty destination makes it write no file of that
    // severity, and say nothing. The caller warns once instead.
    if (held.IsOpen() && faccessat(held.Descriptor(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        unwritable = errno;
    }
    const bool writable = held.IsOpen() && unwritable == 0;
    const google::LogSeverity severities[3] = {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR};
    const char* prefixes[3] = {"/info.", "/warning.", "/error."};
    for (int i = 0; i < 3; ++i) {
        destinations[i] = writable ? heldPath + prefixes[i] : std::string();
        google::SetLogDestination(severities[i], destinations[i].c_str());
    }
    for (const auto severity : severities) {
        google::SetLogSymlink(severity, linkBasename);
    }
    google::InitGoogleLogging("");
    FLAGS_max_log_size = 4095;
    // Made once and never destroyed: glog may call its sinks until the very end of the process.
    static LogBudget* const budget = new LogBudget;
    budget->Watch(writable ? &held : nullptr);
    // Shutting glog down drops its sinks; removing first keeps the sink from being added twice.
    google::RemoveLogSink(budget);
    google::AddLogSink(budget);
    return unwritable;
}

} // namespace Internal

} // namespace Kor::Sorn
