#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Sorn/Workspace/Recovery/FileExchange.h"
#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

constexpr std::uint64_t mebibyte = 1048576;
constexpr std::uint64_t spaceReserve = 100 * mebibyte;

std::string ErrorText() {
    return std::strerror(errno);
}

// A name in the folder that nothing uses yet, for keeping an old directory while it is replaced.
std::string UnusedName(const FileSystem::FolderHandle& folder, const std::string& name) {
    std::random_device device;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = name + ".old-" + std::to_string(device() % 100000000u);
        struct stat status {};
        if (folder.Status(candidate, status) == ENOENT) {
            return candidate;
        }
    }
    KOR_THROW("Cannot find a free name beside " + folder.PathOf(name) + ".");
}

template <typename Buffer>
void ReadWhole(const std::string& path, Buffer& data, const std::string& openMessage) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream.is_open()) {
        KOR_THROW(openMessage + path + ": " + ErrorText() + ".");
    }
    const std::uintmax_t size = fs::file_size(path);
    data.assign(size, 0);
    stream.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size));
    if (!stream || static_cast<std::uintmax_t>(stream.gcount()) != size) {
        // A file that another program cut short since its size was asked ends before it; no call
        // of the system failed then, and its error number tells nothing.
        KOR_THROW("Cannot read binary data from " + path + ": " +
                  (stream.bad() ? ErrorText() : std::string("The file ended early")) + ".");
    }
}

} // namespace

std::int32_t NameIndex(const std::string& name, const std::string& prefix) {
    if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
        return -1;
    }
    const std::string rest = name.substr(prefix.size());
    if (rest.empty()) {
        return -1;
    }
    std::int64_t value = 0;
    for (const char character : rest) {
        if (character < '0' || character > '9') {
            return -1;
        }
        value = value * 10 + (character - '0');
        // A stray folder with a huge number must not stop a whole listing.
        if (value > std::numeric_limits<std::int32_t>::max()) {
            return -1;
        }
    }
    return static_cast<std::int32_t>(value);
}

std::int32_t DirectoryIndex(const fs::directory_entry& entry, const std::string& prefix) {
    std::error_code error;
    if (!entry.is_directory(error)) {
        return -1;
    }
    return NameIndex(entry.path().filename().string(), prefix);
}

std::int32_t MaximumDirectoryIndex(const std::string& directory, const std::string& prefix, std::int32_t start) {
    std::int32_t maximum = start;
    for (const auto& entry : FileSystem::FolderEntries(directory)) {
        maximum = std::max(maximum, DirectoryIndex(entry, prefix));
    }
    return maximum;
}

namespace {

std::vector<std::string> FolderNames(const FileSystem::FolderHandle& folder) {
    std::vector<std::string> names;
    if (const int error = folder.Names(names)) {
        FileSystem::ThrowStepError("read", folder.Path(), std::error_code(error, std::generic_category()));
    }
    return names;
}

} // namespace

std::vector<std::int32_t> DirectoryIndexes(const FileSystem::FolderHandle& folder, const std::string& prefix) {
    std::set<std::int32_t> indexes;
    for (const auto& name : FolderNames(folder)) {
        const std::int32_t index = NameIndex(name, prefix);
        struct stat status {};
        if (index >= 0 && folder.Status(name, status) == 0 && S_ISDIR(status.st_mode)) {
            indexes.insert(index);
        }
    }
    return {indexes.begin(), indexes.end()};
}

std::int32_t MaximumDirectoryIndex(const FileSystem::FolderHandle& folder, const std::string& prefix,
                                   std::int32_t start) {
    const auto indexes = DirectoryIndexes(folder, prefix);
    return indexes.empty() ? start : std::max(start, indexes.back());
}

std::int32_t MaximumNameIndex(const FileSystem::FolderHandle& folder, const std::string& prefix, std::int32_t start) {
    std::int32_t maximum = start;
    for (const auto& name : FolderNames(folder)) {
        maximum = std::max(maximum, NameIndex(name, prefix));
    }
    return maximum;
}

std::string SafeFileName(const std::string& name, const std::string& fallback) {
    if (name.empty() || name == "." || name == "..") {
        return fallback;
    }
    std::string safe = name;
    for (char& character : safe) {
        const auto byte = static_cast<unsigned char>(character);
        if (character == '/' || character == '\\' || byte < 0x20 || byte == 0x7f) {
            character = '_';
        }
    }
    if (safe.size() > maximumFileNameBytes) {
        // Continuation bytes of UTF-8 are 10xxxxxx: cut before the character they belong to.
        std::size_t end = maximumFileNameBytes;
        while (end > 0 && (static_cast<unsigned char>(safe[end]) & 0xc0) == 0x80) {
            --end;
        }
        safe.resize(end);
    }
    return safe;
}

void CheckAvailableSpace(std::uint64_t required) {
    CheckAvailableSpace(required, "/");
}

void CheckAvailableSpace(std::uint64_t required, const std::string& path) {
    CheckSpaceFits(required, AvailableSpace(path));
}

std::uint64_t AvailableSpace(const std::string& path) {
    fs::path existing = path.empty() ? fs::path(".") : fs::path(path);
    std::error_code error;
    while (!fs::exists(existing, error)) {
        if (!existing.has_parent_path() || existing.parent_path() == existing) {
            existing = existing.is_absolute() ? existing.root_path() : fs::path(".");
            break;
        }
        existing = existing.parent_path();
    }
    return fs::space(existing).available;
}

std::uint64_t AvailableSpace(const FileSystem::FolderHandle& folder) {
    struct statvfs status {};
    if (fstatvfs(folder.Descriptor(), &status) != 0) {
        FileSystem::ThrowStepError("read", folder.Path(), std::error_code(errno, std::generic_category()));
    }
    return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

void CheckSpaceFits(std::uint64_t required, std::uint64_t available) {
    const std::uint64_t usable = available > spaceReserve ? available - spaceReserve : 0;
    if (usable < required) {
        KOR_THROW("Not enough filesystem space. Required: " + std::to_string(required / mebibyte) +
                  "MB. Available: " + std::to_string(usable / mebibyte) + "MB.");
    }
}

bool OnDifferentFileSystems(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev != second.st_dev;
}

void CreateDirectory(const std::string& path) {
    if (path.empty()) {
        KOR_THROW("Cannot create empty directory.");
    }
    if (PathExists(path)) {
        return;
    }
    FileSystem::CreateDirectories(path);
}

namespace {

// Deletes what the folder at the path holds through the folder held open, links below it not
// followed. A link or a file at the path itself holds nothing to delete.
void EmptyFolder(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const std::size_t slash = path.rfind('/');
    int error = 0;
    const auto holder = FileSystem::FolderHandle::Open(slash == std::string::npos ? "."
                                                       : slash == 0               ? "/"
                                                                                  : path.substr(0, slash),
                                                       error);
    FileSystem::FolderHandle folder;
    if (error == 0) {
        folder = holder.Child(path.substr(slash + 1), error);
    }
    if (error == ELOOP || error == ENOTDIR) {
        return;
    }
    if (error != 0) {
        KOR_THROW("Cannot read " + path + ": " + std::strerror(error) + ".");
    }
    DeleteEverythingIn(folder);
}

} // namespace

void DeleteEverythingIn(const FileSystem::FolderHandle& folder) {
    std::vector<std::string> names;
    if (const int error = folder.Names(names)) {
        KOR_THROW("Cannot read " + folder.Path() + ": " + std::strerror(error) + ".");
    }
    for (const auto& name : names) {
        const auto left = DeleteTree(folder, name);
        if (!left.empty()) {
            KOR_THROW("Cannot remove " + left.front().path + ": " + left.front().cause + ".");
        }
    }
}

void CreateEmptyDirectory(const std::string& path) {
    CreateDirectory(path);
    EmptyFolder(path);
}

bool SameFolder(const FileSystem::FolderHandle& a, const FileSystem::FolderHandle& b) {
    struct stat first {};
    struct stat second {};
    return a.Status(first) == 0 && b.Status(second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

namespace {

// The stop that tells why the entry is not the folder held: ELOOP for a link in its place.
FileSystem::WalkStop NotHeld(const FileSystem::FolderHandle& folder, const std::string& name,
                             const FileSystem::FolderHandle& held) {
    FileSystem::WalkStop stop{0, folder.PathOf(name)};
    const auto found = folder.Child(name, stop.error);
    if (stop.error == 0 && !SameFolder(found, held)) {
        stop.error = EEXIST;
    }
    return stop;
}

[[noreturn]] void ThrowNotHeld(const std::string& source, const FileSystem::WalkStop& stop) {
    if (stop.error == EEXIST) {
        KOR_THROW("Cannot use " + source + ": another folder took its place.");
    }
    KOR_THROW(CannotUse(source, stop));
}

void Move(const std::string& source, const std::string& target, const FileSystem::FolderHandle* held) {
    if (source == target) {
        return;
    }
    // Both ends are reached from the folder where their paths meet (the workspace root for a
    // calibration run moved into place) through folders alone, never through a symbolic link, and
    // every step names an entry of a folder held: a folder swapped for a link on the way leads no
    // rename or deletion out of the workspace.
    RecordFolders folders(MeetingFolder(source, target));
    const RecordFolders::Entry from = folders.EntryOf(source);
    if (from.folder == nullptr) {
        if (from.stop.error == ENOENT) {
            KOR_THROW("Cannot rename " + source + " to " + target + ": " + std::strerror(ENOENT) + ".");
        }
        KOR_THROW(CannotUse(source, from.stop));
    }
    if (held != nullptr) {
        if (const auto stop = NotHeld(*from.folder, from.name, *held); stop.error != 0) {
            ThrowNotHeld(source, stop);
        }
    }
    const std::size_t slash = target.rfind('/');
    const std::string parentPath = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string name = target.substr(slash == std::string::npos ? 0 : slash + 1);
    FileSystem::WalkStop stop;
    bool made = false;
    const FileSystem::FolderHandle* parent = folders.Made(parentPath, stop, made);
    if (parent == nullptr) {
        KOR_THROW(CannotUse(parentPath, stop));
    }
    // The old target is renamed aside, not deleted, so that a refused rename of the source
    // (another file system, permissions) can put it back.
    struct stat status {};
    std::string kept;
    if (parent->Status(name, status) == 0) {
        kept = UnusedName(*parent, name);
        RenameFile(In(*parent, name), In(*parent, kept));
    }
    try {
        RenameFile(In(*from.folder, from.name), In(*parent, name));
        // What was renamed may have taken the source's place since it was looked at: it goes
        // back, and the old target with it.
        if (held != nullptr) {
            if (const auto stop = NotHeld(*parent, name, *held); stop.error != 0) {
                parent->Rename(name, *from.folder, from.name, RENAME_NOREPLACE);
                ThrowNotHeld(source, {stop.error, stop.error == ELOOP ? source : stop.path});
            }
        }
    } catch (...) {
        if (!kept.empty()) {
            parent->Rename(kept, *parent, name);
        }
        throw;
    }
    if (!kept.empty()) {
        RemoveTree(*parent, kept);
    }
    if (from.folder->Status(from.name, status) != ENOENT) {
        KOR_THROW("Assertion failed: !FileSystem::Exists(source)");
    }
    if (parent->Status(name, status) != 0) {
        KOR_THROW("Assertion failed: FileSystem::Exists(target)");
    }
}

} // namespace

void MoveDirectory(const std::string& source, const std::string& target) {
    Move(source, target, nullptr);
}

void MoveDirectory(const std::string& source, const std::string& target, const FileSystem::FolderHandle& held) {
    Move(source, target, &held);
}

void WriteBinary(const std::string& path, const void* data, std::uint64_t size) {
    const fs::path filePath(path);
    if (filePath.has_parent_path()) {
        FileSystem::CreateDirectories(filePath.parent_path().string());
    }
    FileSystem::AtomicFile file(path);
    file.Write(data, static_cast<std::size_t>(size));
    file.Commit();
}

void WriteBinary(const std::string& path, const std::vector<std::uint8_t>& data) {
    WriteBinary(path, data.data(), data.size());
}

void WriteBinary(const std::string& path, const std::string& data) {
    WriteBinary(path, data.data(), data.size());
}

void ReadBinary(const std::string& path, std::string& data) {
    ReadWhole(path, data, "Cannot open ");
}

void ReadBinary(const std::string& path, std::vector<std::uint8_t>& data) {
    ReadWhole(path, data, "Cannot open file ");
}

std::array<std::int32_t, 6> DateModified(const std::string& path) {
    const FileSystem::Time times(path);
    return DateModified(static_cast<std::time_t>(times.modified / 1000000000));
}

std::array<std::int32_t, 6> DateModified(std::time_t seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    return {local.tm_year + 1900, local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

std::string SizeString(const cv::Size& size) {
    return std::to_string(size.width) + " x " + std::to_string(size.height);
}

} // namespace Kor::Sorn
