#include "Support/MadeFolders.h"

#include <atomic>
#include <climits>
#include <filesystem>
#include <mutex>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kor::Testing {

namespace {

struct FolderRecord {
    std::mutex mutex;
    std::vector<MadeFolder> folders;
};

// Cheap to read on every folder made: the record is taken only while one lives.
std::atomic<bool> recordingFolders{false};

FolderRecord& TheFolderRecord() {
    static FolderRecord record;
    return record;
}

// The path that the call named, a relative one taken from the folder it was named in.
std::string MadePath(int directory, const char* path) {
    if (path[0] == '/') {
        return std::filesystem::path(path).lexically_normal().string();
    }
    const std::string folder = directory == AT_FDCWD ? "/proc/self/cwd" : "/proc/self/fd/" + std::to_string(directory);
    char base[PATH_MAX];
    const ssize_t length = readlink(folder.c_str(), base, sizeof base - 1);
    if (length < 0) {
        return path;
    }
    return (std::filesystem::path(std::string(base, static_cast<std::size_t>(length))) / path)
        .lexically_normal()
        .string();
}

} // namespace

MadeFolders::MadeFolders() {
    FolderRecord& record = TheFolderRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.folders.clear();
    recordingFolders = true;
}

MadeFolders::~MadeFolders() {
    recordingFolders = false;
}

std::vector<MadeFolder> MadeFolders::Folders() const {
    FolderRecord& record = TheFolderRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    return record.folders;
}

void NoteMadeFolder(int directory, const char* path) {
    if (!recordingFolders) {
        return;
    }
    // The system's own call: the interposed one would count toward an armed swap.
    using Status = int (*)(int, const char*, struct stat*, int);
    static const auto status = reinterpret_cast<Status>(dlsym(RTLD_NEXT, "fstatat"));
    struct stat made {};
    const mode_t permissions = status(directory, path, &made, AT_SYMLINK_NOFOLLOW) == 0 ? made.st_mode & 07777 : 0;
    MadeFolder folder{MadePath(directory, path), permissions};
    FolderRecord& record = TheFolderRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.folders.push_back(std::move(folder));
}

} // namespace Kor::Testing
