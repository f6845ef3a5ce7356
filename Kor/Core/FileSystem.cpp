/*
 * Small file-system services built round replacing a file in one step: bytes go to a temporary
 * file beside the target, and a rename puts it in the target's place. AtomicFile makes the
 * temporary file on construction, takes writes, then closes and renames it in Commit; its
 * destructor deletes it unless Commit got as far as the rename. Process numbers in temporary names
 * tie this to RemoveStaleTemporaries, which parses them to find leftovers of ended processes. Many
 * files can be committed without a flush and followed by one FlushFileSystem. The rest are
 * independent helpers for paths, sizes, times and emptying folders.
 */
#include "Kor/Core/FileSystem.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"
#include "Kor/Core/UniqueDescriptor.h"

namespace fs = std::filesystem;

namespace Kor::FileSystem {

bool PathExists(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

fs::path Absolute(const fs::path& path) {
    fs::path previous = path;
    fs::path current = fs::weakly_canonical(path);
    // One pass may not be enough: in /w/missing/../link the part after /w is only tidied as text,
    // giving /w/link, and the next pass resolves the link. The loop ends when a pass changes
    // nothing.
    while (current != previous) {
        previous = current;
        current = fs::weakly_canonical(current);
    }
    // A trailing separator leaves an empty file name, so /w/dir/ becomes /w/dir; the root is its
    // own parent and stays /.
    if (!current.has_filename()) {
        current = current.parent_path();
    }
    // A relative path of which nothing exists can come out of weakly_canonical still relative.
    if (current.has_root_path()) {
        return current;
    }
    return fs::current_path() / current;
}

std::string SizeString(std::uint64_t bytes) {
    if (bytes < 1000) {
        return std::to_string(bytes) + " bytes";
    }
    // Integer arithmetic in tenths of the unit, rounded half up: 1049 bytes give 10 and "1.0 KB",
    // 1050 give 11 and "1.1 KB". Each branch yields at least 10, so there is always a digit before
    // the inserted point.
    std::uint64_t tenths;
    const char* unit;
    if (bytes < 1000000) {
        tenths = (bytes + 50) / 100;
        unit = " KB";
    } else if (bytes < 1000000000) {
        tenths = (bytes + 50000) / 100000;
        unit = " MB";
    } else {
        tenths = (bytes + 50000000) / 100000000;
        unit = " GB";
    }
    std::string digits = std::to_string(tenths);
    digits.insert(digits.size() - 1, ".");
    return digits + unit;
}

fs::path HomeDirectory() {
    // The HOME variable plays no part. The entry lies in storage that a later password lookup may
    // overwrite, so the path is copied out before returning.
    const passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) {
        KOR_THROW("Cannot get home directory.");
    }
    return fs::path(entry->pw_dir);
}

Time::Time(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        KOR_THROW("Cannot get filesystem times for " + path + ": " + std::strerror(errno) + ".");
    }
    constexpr std::int64_t second = 1000000000;
    // st_ctime is when the inode last changed, by a chmod for example, not when the file was
    // created.
    changed = static_cast<std::int64_t>(status.st_ctime) * second;
    modified = static_cast<std::int64_t>(status.st_mtime) * second;
    accessed = static_cast<std::int64_t>(status.st_atime) * second;
}

Time::Time(const fs::path& path) : Time(path.string()) {}

std::uintmax_t ClearDirectory(const fs::path& directory) {
    std::error_code ignored;
    if (!fs::is_directory(fs::symlink_status(directory, ignored))) {
        return 0;
    }
    std::uintmax_t removed = 0;
    for (const auto& entry : fs::directory_iterator(directory)) {
        // remove_all counts everything it deletes, the entry included: one file and one folder
        // holding two files add up to 4. A failure throws and leaves what was not yet reached.
        removed += fs::remove_all(entry.path());
    }
    return removed;
}

namespace {

// TemporaryName writes this marker and TemporaryWriter searches for it; files left under a
// different marker would no longer be recognised as stale.
const std::string temporaryMarker = ".tmp-";

// "." + the target's name + ".tmp-" + writing process + "-" + counter + "-" + random number.
std::string TemporaryName(const std::string& targetName) {
    // The counter separates names within the process, across threads too; the random part helps
    // against leftovers of an earlier process that had the same number. The engine is per thread
    // because it cannot be shared without a lock.
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 engine{std::random_device{}()};
    return "." + targetName + temporaryMarker + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(engine() % 1000000);
}

bool IsDecimal(const std::string& text, std::size_t begin, std::size_t end) {
    // An empty range is no number, which makes TemporaryWriter refuse names with a missing part,
    // such as ".a.tmp-12--5".
    if (begin >= end) {
        return false;
    }
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

bool IsRunning(int process) {
    // Signal 0 delivers nothing and only tests that the process exists; EPERM means it exists but
    // may not be signalled. The number must be positive, since kill takes 0 and negative numbers
    // as groups; TemporaryWriter returns no others.
    return kill(process, 0) == 0 || errno == EPERM;
}

} // namespace

std::optional<int> AtomicFile::TemporaryWriter(const std::string& fileName) {
    // Searched from the end, as the target's own name may contain the marker. For
    // ".data.tmp-812-3-4711" marker is 5, process 10, counter 13 and random 15, and the result is
    // 812. A marker below 2 would leave no target name after the leading dot.
    const std::size_t marker = fileName.rfind(temporaryMarker);
    if (fileName.size() < 2 || fileName[0] != '.' || marker == std::string::npos || marker < 2) {
        return std::nullopt;
    }
    const std::size_t process = marker + temporaryMarker.size();
    const std::size_t counter = fileName.find('-', process);
    const std::size_t random = counter == std::string::npos ? counter : fileName.find('-', counter + 1);
    // The missing dash is tested first, so the later positions are valid. At most ten digits keep
    // stoll from overflowing; the range check after it then refuses values such as 9999999999 that
    // do not fit an int.
    if (random == std::string::npos || !IsDecimal(fileName, process, counter) ||
        !IsDecimal(fileName, counter + 1, random) || !IsDecimal(fileName, random + 1, fileName.size()) ||
        counter - process > 10) {
        return std::nullopt;
    }
    const long long writer = std::stoll(fileName.substr(process, counter - process));
    if (writer <= 0 || writer > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(writer);
}

std::uintmax_t RemoveStaleTemporaries(const fs::path& directory) {
    int error = 0;
    const auto folder = FolderHandle::Open(directory.string(), error);
    return error == 0 ? RemoveStaleTemporaries(folder) : 0;
}

std::uintmax_t RemoveStaleTemporaries(const FolderHandle& folder) {
    std::uintmax_t removed = 0;
    // What cannot be listed or examined is skipped: it holds no temporary file of this process's
    // to find, and the next start looks again.
    std::vector<std::string> names;
    folder.Names(names);
    for (const auto& name : names) {
        struct stat status {};
        if (folder.Status(name, status) != 0) {
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            int error = 0;
            const FolderHandle below = folder.Child(name, error);
            if (error == 0) {
                removed += RemoveStaleTemporaries(below);
            }
        } else if (S_ISREG(status.st_mode)) {
            const auto writer = AtomicFile::TemporaryWriter(name);
            // This process's own files may be in the middle of a write, so they stay. A number
            // since reused by another running process also keeps its file, and only a successful
            // unlink is counted.
            if (writer && *writer != getpid() && !IsRunning(*writer) && folder.Unlink(name) == 0) {
                ++removed;
            }
        }
    }
    return removed;
}

AtomicFile::AtomicFile(std::string target) : m_target(std::move(target)) {
    MakeTemporary();
}

AtomicFile::AtomicFile(const FolderHandle& folder, const std::string& name)
    : m_name(name), m_target(folder.PathOf(name)) {
    int error = 0;
    // From here on an open m_folder is the switch: the other methods work through the folder when
    // it is open and through the paths otherwise.
    m_folder = folder.Again(error);
    if (error != 0) {
        Fail(error);
    }
    MakeTemporary();
}

void AtomicFile::MakeTemporary() {
    const fs::path target(m_target);
    int error = 0;
    // Only a name already taken is worth another try, with a fresh name each time; any other error
    // ends the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The mode 0666 lets the process's umask decide, as for any newly created file.
        if (m_folder.IsOpen()) {
            m_temporaryName = TemporaryName(m_name);
            m_temporaryPath = m_folder.PathOf(m_temporaryName);
            UniqueDescriptor file;
            error = m_folder.OpenFile(m_temporaryName, O_RDWR | O_CREAT | O_EXCL, file, 0666);
            m_descriptor = file.Release();
        } else {
            // The temporary file must share the target's folder, because a rename cannot cross
            // file systems. O_EXCL refuses a name that exists already, even as a link.
            m_temporaryPath = (target.parent_path() / TemporaryName(target.filename().string())).string();
            m_descriptor = open(m_temporaryPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            error = m_descriptor >= 0 ? 0 : errno;
        }
        if (error != EEXIST) {
            break;
        }
    }
    if (m_descriptor < 0) {
        if (error == EACCES || error == EPERM) {
            // The folder refused the new file, however writable the target itself may be: the
            // folder is what must be mended.
            const std::string folder = m_folder.IsOpen() ? m_folder.Path() : target.parent_path().string();
            KOR_THROW("Cannot create a file in " + (folder.empty() ? std::string(".") : folder) + ": " +
                      std::strerror(error) + ".");
        }
        Fail(error);
    }
    struct stat existing {};
    const int examined =
        m_folder.IsOpen() ? m_folder.Status(m_name, existing) : (stat(m_target.c_str(), &existing) == 0 ? 0 : errno);
    if (examined == 0 && S_ISREG(existing.st_mode)) {
        // fchmod ignores the umask, so a target of mode 0600 is replaced by a file of mode 0600.
        // In the path form stat follows a link, yet the rename in Commit replaces the link itself.
        fchmod(m_descriptor, existing.st_mode & 07777);
    }
}

AtomicFile::~AtomicFile() {
    if (m_descriptor >= 0) {
        close(m_descriptor);
    }
    if (m_committed) {
        return;
    }
    // Reached after any failure before the rename took effect. A destructor must not throw, so a
    // failed removal is only logged, and a file already gone is no failure.
    const int error =
        m_folder.IsOpen() ? m_folder.Unlink(m_temporaryName) : (unlink(m_temporaryPath.c_str()) == 0 ? 0 : errno);
    if (error != 0 && error != ENOENT) {
        LOG(WARNING) << "Cannot remove the temporary file " << EscapedControls(m_temporaryPath) << ": "
                     << std::strerror(error) << ".";
    }
}

void AtomicFile::Fail(int error) const {
    KOR_THROW("Cannot write to " + m_target + ": " + std::strerror(error) + ".");
}

void AtomicFile::Write(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // write may take only part of the data: of 10000 bytes, 4096 written leave 5904 for the
        // next round. An interrupted call is repeated with nothing lost.
        const ssize_t written = write(m_descriptor, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail(errno);
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

UniqueDescriptor AtomicFile::Hold() const {
    // Must be called before Commit, which sets m_descriptor to -1. The duplicate shares its file
    // offset with the original, so reading or seeking through one moves the other.
    UniqueDescriptor held(fcntl(m_descriptor, F_DUPFD_CLOEXEC, 0));
    if (!held.IsOpen()) {
        KOR_THROW("Cannot read from " + m_target + ": " + std::strerror(errno) + ".");
    }
    return held;
}

void AtomicFile::KeepLeftTarget() const {
    if (!AnyLeftInPlace()) {
        return;
    }
    const FolderHandle* folder = &m_folder;
    std::string name = m_name;
    FolderHandle opened;
    if (!m_folder.IsOpen()) {
        const fs::path target(m_target);
        int error = 0;
        opened = FolderHandle::Open(target.has_parent_path() ? target.parent_path().string() : ".", error);
        if (error != 0) {
            // No folder to look in is no folder to rename in either: the rename tells why.
            return;
        }
        folder = &opened;
        name = target.filename().string();
    }
    std::string keptName;
    std::string taken;
    const int error = KeepLeftAside(*folder, name, keptName, taken);
    // The target's path without its last name, separator kept: "/w/a/data" gives "/w/a/", and a
    // bare "data" gives "". It turns the kept names into full paths for the messages.
    const std::string place = m_target.substr(0, m_target.size() - name.size());
    if (error == EEXIST) {
        KOR_THROW("Cannot save " + m_target + ": it could not be used, and no name is free to keep it aside, as " +
                  keptName + " and " + keptName + "-1 up to " + keptName + "-" + std::to_string(maximumKeptCopies) +
                  " are all taken; remove old copies such as " + place + keptName + ".");
    }
    if (error != 0) {
        KOR_THROW("Cannot save " + m_target + ": it could not be used, and it cannot be kept aside as " + place +
                  keptName + ": " + std::strerror(error) + ".");
    }
    if (!taken.empty()) {
        LOG(WARNING) << "The file " << EscapedControls(m_target) << " could not be used; it is kept as "
                     << EscapedControls(place + taken) << " before it is replaced.";
    }
}

void AtomicFile::Commit(bool flushToDisk) {
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on a file whose contents were never stored.
    if (flushToDisk && fsync(m_descriptor) != 0) {
        Fail(errno);
    }
    const int descriptor = m_descriptor;
    // Cleared before close, so that the destructor cannot close the same number again after it may
    // have been given to another file. close itself can report a delayed write error, which still
    // stops the rename.
    m_descriptor = -1;
    if (close(descriptor) != 0) {
        Fail(errno);
    }
    KeepLeftTarget();
    const int renamed = m_folder.IsOpen() ? m_folder.Rename(m_temporaryName, m_folder, m_name)
                                          : (rename(m_temporaryPath.c_str(), m_target.c_str()) == 0 ? 0 : errno);
    if (renamed != 0) {
        Fail(renamed);
    }
    // Set only once the rename has succeeded; a throw before this point leaves the destructor to
    // delete the temporary file.
    m_committed = true;
    if (!flushToDisk) {
        return;
    }
    // Make the rename itself durable; a failure here leaves a complete file either way.
    if (m_folder.IsOpen()) {
        m_folder.Flush();
        return;
    }
    const std::string directory = fs::path(m_target).parent_path().string();
    FlushDirectory(directory.empty() ? "." : directory);
}

void WriteFileAtomically(const std::string& path, const std::string& bytes) {
    // If writing or committing throws, the destructor of file removes the temporary file and the
    // old target remains.
    AtomicFile file(path);
    file.Write(bytes);
    file.Commit();
}

int FlushDirectory(const std::string& directory) {
    const int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return errno;
    }
    // The error number is taken before close, which could overwrite errno.
    const int error = fsync(descriptor) == 0 ? 0 : errno;
    close(descriptor);
    return error;
}

namespace {

// syncfs on the folder opened at the path relative to the folder's descriptor (AT_FDCWD for none).
void SyncFileSystemAt(int folder, const char* path, const std::string& directory) {
    const int descriptor = openat(folder, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0 || syncfs(descriptor) != 0) {
        const int error = errno;
        if (descriptor >= 0) {
            close(descriptor);
        }
        KOR_THROW("Cannot write to " + directory + ": " + std::strerror(error) + ".");
    }
    close(descriptor);
}

} // namespace

void FlushFileSystem(const std::string& directory) {
    SyncFileSystemAt(AT_FDCWD, directory.c_str(), directory);
}

void FlushFileSystem(const FolderHandle& folder) {
    // Opening "." relative to the descriptor reaches the held folder even after it was renamed;
    // its path serves only the error message.
    SyncFileSystemAt(folder.Descriptor(), ".", folder.Path());
}

} // namespace Kor::FileSystem
