/*
 * Rewrites, replaces and copies files while controlling their modification times. The functions
 * read the old time with Modified before they write, since writing sets it to now, and put the
 * wanted time on with SetModified afterwards. Those that make a new file write it beside the old
 * one, with "~" added, and rename it into place.
 */
#include "Support/CopyingTools.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>

#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace Kor::Testing {

namespace {

// UTIME_OMIT leaves the access time alone. A symbolic link is itself changed, not its target,
// which matches the lstat in Modified.
void SetModified(const std::string& path, const timespec& modified) {
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("Cannot set the time of " + path + ": " + std::strerror(errno));
    }
}

timespec Modified(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        throw std::runtime_error("Cannot read " + path + ": " + std::strerror(errno));
    }
    return status.st_mtim;
}

void CopyFileTimedFromFloatingPointSeconds(const std::string& from, const std::string& to) {
    WriteFileBytes(to, ReadFileBytes(from));
    const timespec modified = Modified(from);
    // A double near 1.7e9 seconds has steps of about 238 nanoseconds, so the sum cannot hold every
    // nanosecond. This loss is the point of the function.
    const double seconds = static_cast<double>(modified.tv_sec) + static_cast<double>(modified.tv_nsec) / 1e9;
    const double whole = std::floor(seconds);
    SetModified(to, {static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)});
}

} // namespace

void TouchAnHourLater(const std::string& path) {
    timespec modified = Modified(path);
    modified.tv_sec += 3600;
    SetModified(path, modified);
}

void RewriteInPlace(const std::string& path) {
    const timespec modified = Modified(path);
    WriteFileBytes(path, ReadFileBytes(path));
    SetModified(path, {modified.tv_sec + 3600, modified.tv_nsec});
}

void SaveAsANewFile(const std::string& path) {
    const timespec modified = Modified(path);
    WriteFileBytes(path + "~", ReadFileBytes(path));
    // Set before the rename, which keeps the modification time, so the path never shows the new
    // file with another one.
    SetModified(path + "~", {modified.tv_sec + 3600, modified.tv_nsec});
    fs::rename(path + "~", path);
}

void WriteOverWithItsSizeAndTime(const std::string& path, bool asANewFile) {
    const timespec modified = Modified(path);
    const std::string target = asANewFile ? path + "~" : path;
    // The size is taken before the write empties the file. A file that is empty or holds nothing
    // but 'u' would end with the same bytes as before.
    WriteFileBytes(target, std::string(static_cast<std::size_t>(fs::file_size(path)), 'u'));
    SetModified(target, modified);
    if (asANewFile) {
        fs::rename(target, path);
    }
}

void CopyTimedFromFloatingPointSeconds(const std::string& from, const std::string& to) {
    if (!fs::is_directory(fs::symlink_status(from))) {
        CopyFileTimedFromFloatingPointSeconds(from, to);
        return;
    }
    fs::create_directories(to);
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        // With from "a" and to "d", the entry "a/b/c" goes to "d/b/c".
        const std::string target = to + "/" + fs::relative(entry.path(), from).string();
        if (entry.is_directory()) {
            // The iterator gives a folder before its contents, so a file's target folder exists by
            // the time it is copied.
            fs::create_directories(target);
        } else {
            CopyFileTimedFromFloatingPointSeconds(entry.path().string(), target);
        }
    }
}

} // namespace Kor::Testing
