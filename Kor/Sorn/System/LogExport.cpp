/*
 * Chooses which files a log archive takes within two size budgets, and writes two generated files,
 * a system profile and a kernel log. ChooseFiles lists a folder, sorts what it found and passes it
 * to TakeWithin, and one running total goes through the profile, image and log parts in that
 * order. It sees just what the folders hold at that moment, so a file the two writers put there
 * must be written first to be chosen. A folder that cannot be read ends the choice with an
 * exception.
 */
#include "Kor/Sorn/System/LogExport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include <glog/logging.h>

#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/String.h"
#include "Kor/Core/System.h"
#include "Kor/Sorn/System/System.h"

namespace fs = std::filesystem;

namespace Kor::Sorn::LogExport {
namespace {

using FileSystem::FolderHandle;

const std::string logFilePrefix = "info.";

struct Candidate {
    ChosenFile file;
    std::uint64_t size = 0;
};

[[noreturn]] void CannotRead(const std::string& path, int error) {
    FileSystem::ThrowStepError("read", path, std::error_code(error, std::generic_category()));
}

// The regular files of the folder (below it too when recursive), each examined in the folder that
// holds it and never through a link; a file gone since the listing is passed over.
void AddRegularFiles(const std::shared_ptr<const FolderHandle>& folder, bool recursive, std::vector<Candidate>& files) {
    std::vector<std::string> names;
    if (const int error = folder->Names(names)) {
        CannotRead(folder->Path(), error);
    }
    for (const auto& name : names) {
        struct stat status {};
        if (const int error = folder->Status(name, status)) {
            if (error == ENOENT) {
                continue;
            }
            CannotRead(folder->PathOf(name), error);
        }
        if (S_ISREG(status.st_mode)) {
            // The shared pointer keeps the folder's handle alive for as long as the file is
            // listed, even after this call has returned.
            files.push_back({{folder, name, folder->PathOf(name)}, static_cast<std::uint64_t>(status.st_size)});
        } else if (recursive && S_ISDIR(status.st_mode)) {
            int error = 0;
            auto below = std::make_shared<const FolderHandle>(folder->Child(name, error));
            // A folder swapped for a link or a file since it was examined holds nothing of ours.
            if (error == 0) {
                AddRegularFiles(below, recursive, files);
            } else if (error != ENOENT && error != ELOOP && error != ENOTDIR) {
                // Other errors, such as a refused permission, end the whole choice instead of
                // leaving a gap in the archive.
                CannotRead(folder->PathOf(name), error);
            }
        }
    }
}

std::vector<Candidate> RegularFiles(const FolderHandle* folder, bool recursive) {
    std::vector<Candidate> files;
    if (folder == nullptr) {
        return files;
    }
    int error = 0;
    // Works on a handle of its own, which the listed files share, so they do not point at the
    // caller's object.
    auto held = std::make_shared<const FolderHandle>(folder->Again(error));
    if (error != 0) {
        CannotRead(folder->Path(), error);
    }
    AddRegularFiles(held, recursive, files);
    // Path comparison goes component by component: a/b comes before a.txt, while plain string
    // comparison would put it after, since '.' sorts before '/'. The order decides which files the
    // budget reaches.
    std::sort(files.begin(), files.end(), [](const Candidate& left, const Candidate& right) {
        return fs::path(left.file.path) < fs::path(right.file.path);
    });
    return files;
}

// Adds the files in order while the running total stays within the budget; false once one did
// not fit.
bool TakeWithin(const std::vector<Candidate>& files, std::uint64_t budget, std::uint64_t& total,
                std::vector<ChosenFile>& chosen) {
    for (const auto& file : files) {
        // Counted before the check, so the file that overflows still uses up budget for later
        // parts. With 10000000 bytes of profile and images of 5000000 and 4000000, the second
        // image takes the total to 19000000, past 16777216; the logs then have 14554432 bytes
        // left.
        total += file.size;
        if (total > budget) {
            return false;
        }
        if (file.size != 0) {
            chosen.push_back(file.file);
        }
    }
    return true;
}

} // namespace

const std::string& ControllerLogFilename() {
    static const std::string filename = "/var/quellfordstrand/dromi-controller/log.txt";
    return filename;
}

std::vector<ChosenFile> ChooseFiles(const FolderHandle* profile, const FolderHandle* images, const FolderHandle& logs) {
    std::vector<ChosenFile> chosen;
    std::uint64_t total = 0;
    // Once the profile is past the budget, not even an empty image file follows.
    if (TakeWithin(RegularFiles(profile, true), profileAndImagesBudget, total, chosen)) {
        TakeWithin(RegularFiles(images, false), profileAndImagesBudget, total, chosen);
    }
    std::vector<Candidate> logFiles;
    for (auto& file : RegularFiles(&logs, false)) {
        // Filtered before any log is counted, so other files in the logs folder use no budget; a
        // name shorter than the prefix does not match.
        if (file.file.name.compare(0, logFilePrefix.size(), logFilePrefix) == 0) {
            logFiles.push_back(std::move(file));
        }
    }
    // The names end in their time stamps: the newest first.
    std::sort(logFiles.begin(), logFiles.end(),
              [](const Candidate& left, const Candidate& right) { return left.file.name > right.file.name; });
    TakeWithin(logFiles, totalBudget, total, chosen);
    return chosen;
}

void WriteSystemProfile(const FolderHandle& folder, const std::string& name) {
    std::ostringstream text;
    try {
        text << System::Profile::Create();
    } catch (const std::exception& error) {
        // Drops what the failed attempt may already have written, so the file holds the reason
        // alone.
        text.str("");
        text << "Cannot create the system profile: " << error.what() << "\n";
    }
    FileSystem::AtomicFile file(folder, name);
    file.Write(text.str());
    file.Commit();
}

void WriteKernelLog(const FolderHandle& folder, const std::string& name) {
    std::string reason;
    UniqueDescriptor file;
    // O_EXCL refuses a name that already exists, even as a link, so nothing present is
    // overwritten.
    if (const int error = folder.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, file)) {
        reason = "Cannot write to " + folder.PathOf(name) + ": " + std::strerror(error) + ".";
    } else {
        try {
            CommandStreams streams;
            streams.outputDescriptor = file.Get();
            const auto result = RunCommand({"journalctl", "-b"}, streams);
            if (result.exitStatus != 0) {
                reason = "journalctl ended with status " + std::to_string(result.exitStatus) + ".";
            }
        } catch (const std::exception& error) {
            reason = error.what();
        }
    }
    if (!reason.empty()) {
        LOG(ERROR) << "Cannot create kernel log. " << EscapedControls(reason);
    }
}

} // namespace Kor::Sorn::LogExport
