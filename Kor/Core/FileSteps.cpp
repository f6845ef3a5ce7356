/*
 * Copies, measures, creates, reads and removes files and folders, and reports failures as
 * exceptions that say what could not be done and why. Trees are walked in two ways: by path, or
 * through FolderHandle, where each entry is reached from a folder held open and links go to a
 * callback instead of being followed. File copies pass through CopyBytes under the guard of a
 * PartialFile, which deletes an unfinished target, and a copied folder takes its source's
 * permissions after it has been filled. The wording of causes is shared through ChangeCause,
 * FolderCause and SpecialKind.
 */
#include "Kor/Core/FileSteps.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/UniqueDescriptor.h"

namespace fs = std::filesystem;

namespace Kor::FileSystem {

namespace {

// 1,048,576 bytes for each read: a regular file of two and a half such blocks normally takes three
// reads that bring data and a fourth that returns 0.
constexpr std::size_t copyBlock = 1 << 20;

// The generic category is one of the two for which ThrowStepError words the cause through
// ChangeCause.
std::error_code ErrorOf(int number) {
    return {number, std::generic_category()};
}

// Deletes the file that a copy made unless the copy completed: the name in the folder (AT_FDCWD
// for a path).
class PartialFile {
public:
    // Create this only after the target was opened with O_EXCL; otherwise a failed creation would
    // delete a file that was there before. The folder descriptor is borrowed and must stay open
    // for as long as this object lives. An empty name, as Keep leaves it, means that there is
    // nothing to delete.
    PartialFile(int folder, std::string name) : m_folder(folder), m_name(std::move(name)) {}
    ~PartialFile() {
        if (!m_name.empty()) {
            unlinkat(m_folder, m_name.c_str(), 0);
        }
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    void Keep() { m_name.clear(); }

private:
    int m_folder;
    std::string m_name;
};

void WriteAll(int descriptor, const char* bytes, std::size_t size, const std::string& target) {
    // write may take fewer bytes than it is offered, so pointer and count move on by what was
    // taken: if 60 of 100 bytes went out, the next call offers the remaining 40. An interrupted
    // call has written nothing and is simply repeated.
    while (size > 0) {
        const ssize_t written = write(descriptor, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowStepError("write to", target, ErrorOf(errno));
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Copies what is left to read of one open file into another, gives the target the mode and
// closes it. The paths name the files in sentences.
void CopyBytes(const UniqueDescriptor& from, UniqueDescriptor to, mode_t mode, const std::string& source,
               const std::string& target) {
    std::vector<char> block(copyBlock);
    for (;;) {
        const ssize_t got = read(from.Get(), block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowStepError("read from", source, ErrorOf(errno));
        }
        if (got == 0) {
            break;
        }
        WriteAll(to.Get(), block.data(), static_cast<std::size_t>(got), target);
    }
    // The process's umask took some of the source's permissions away.
    if (fchmod(to.Get(), mode) != 0 || close(to.Release()) != 0) {
        ThrowStepError("write to", target, ErrorOf(errno));
    }
}

// CopyFile for the file of that name in one folder held open into the other, neither opened
// through a link.
void CopyFileBetween(const FolderHandle& source, const FolderHandle& target, const std::string& name) {
    const std::string sourcePath = source.PathOf(name);
    const std::string targetPath = target.PathOf(name);
    UniqueDescriptor from;
    // Not blocking: a named pipe swapped in after the file was examined is not waited for.
    int error = source.OpenFile(name, O_RDONLY | O_NOCTTY | O_NONBLOCK, from);
    struct stat status {};
    // Failures to open, to examine and to accept the file all end up in error, so that one throw
    // words them. The kind is checked on the open descriptor and not on the name, so what was
    // examined is what gets read, even if the name passes to another file meanwhile.
    if (error == 0 && fstat(from.Get(), &status) != 0) {
        error = errno;
    }
    if (error == 0 && !S_ISREG(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    }
    if (error != 0) {
        ThrowStepError("read from", sourcePath, ErrorOf(error));
    }
    // 07777 keeps the permission, set-ID and sticky bits and drops the file type: 0100644 becomes
    // 0644.
    const mode_t mode = status.st_mode & 07777;
    UniqueDescriptor to;
    if ((error = target.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, to, mode)) != 0) {
        ThrowStepError("write to", targetPath, ErrorOf(error));
    }
    PartialFile partial(target.Descriptor(), name);
    CopyBytes(from, std::move(to), mode, sourcePath, targetPath);
    partial.Keep();
}

// Gives the target folder the source folder's permissions.
void TakePermissions(const FolderHandle& source, const FolderHandle& target) {
    struct stat status {};
    // A source that cannot be examined any more leaves the target with the permissions it was made
    // with, and the copy goes on.
    if (source.Status(status) != 0) {
        return;
    }
    // A handle holds the folder for steps on its entries only; its permissions are set through
    // the folder itself, opened from the handle.
    const UniqueDescriptor folder(openat(target.Descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.IsOpen() || fchmod(folder.Get(), status.st_mode & 07777) != 0) {
        ThrowStepError("set the permissions of", target.Path(), ErrorOf(errno));
    }
}

void CopyBelow(const std::string& source, const std::string& target, Links links) {
    // Listing comes before creating, so a target that does not exist yet may lie directly inside
    // the source: copying a to a/b does not find b among the entries of a. A source that cannot be
    // read also fails here before anything is made.
    const auto entries = FolderEntries(source);
    CreateDirectories(target);
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        const std::string from = source + "/" + name;
        const std::string to = target + "/" + name;
        struct stat status {};
        if (lstat(from.c_str(), &status) != 0) {
            ThrowStepError("read", from, ErrorOf(errno));
        }
        // lstat describes the link itself. When links are followed, stat overwrites status with
        // what the link leads to, so the checks for folder and file below judge the link's target.
        // A link that leads nowhere stops the copy.
        if (S_ISLNK(status.st_mode)) {
            if (links == Links::Skip) {
                continue;
            }
            if (stat(from.c_str(), &status) != 0) {
                KOR_THROW("Cannot copy " + from + ": " + FolderCause(from, errno) + ".");
            }
        }
        if (S_ISDIR(status.st_mode)) {
            CopyBelow(from, to, links);
        } else if (S_ISREG(status.st_mode)) {
            CopyFile(from, to);
        } else {
            KOR_THROW("Cannot copy " + from + ": it is " + SpecialKind(status.st_mode) + ", not a file or a folder.");
        }
    }
    // The folder takes its source's permissions once it is filled, so that a source that may not
    // be written is still copied whole.
    struct stat folder {};
    if (stat(source.c_str(), &folder) == 0 && chmod(target.c_str(), folder.st_mode & 07777) != 0) {
        ThrowStepError("set the permissions of", target, ErrorOf(errno));
    }
}

} // namespace

// An empty result means that the mode is none of the special kinds, for example a file or a
// folder. Callers rely on that emptiness as their test, so a new kind added here is refused by
// them as well.
std::string SpecialKind(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return {};
}

// Gives the sentence to throw, or an empty string when there is nothing to refuse. A named pipe at
// x gives "Cannot read x: it is a named pipe, not a file."
std::string NotAFile(const std::string& path, mode_t mode) {
    const std::string kind = S_ISDIR(mode) ? "a folder" : SpecialKind(mode);
    return kind.empty() ? std::string() : "Cannot read " + path + ": it is " + kind + ", not a file.";
}

// Unlike NotAFile, this words a folder with the system's own text for EISDIR, the error that
// reading from a folder gives, so an early refusal and a failed read name the same cause.
std::string NotAFileToReadFrom(const std::string& path, mode_t mode) {
    const std::string kind = SpecialKind(mode);
    const std::string cause = S_ISDIR(mode)  ? std::strerror(EISDIR)
                              : kind.empty() ? ""
                                             : "it is " + kind + ", not a file";
    return cause.empty() ? std::string() : "Cannot read from " + path + ": " + cause + ".";
}

namespace {

// Returns the whole mode instead of a bool, so that the caller can both test it and name the kind
// from it. 0 can stand for "nothing special" because the mode of a special file has type bits set.
mode_t Special(const struct stat& status) {
    return SpecialKind(status.st_mode).empty() ? 0 : status.st_mode;
}

} // namespace

// A name that cannot be examined gives 0 too, so RefuseSpecialToReadFrom lets a missing file pass
// without an error.
mode_t SpecialAt(const FolderHandle& folder, const std::string& name) {
    struct stat status {};
    return folder.Status(name, status) == 0 ? Special(status) : 0;
}

mode_t SpecialAt(const std::string& path) {
    struct stat status {};
    // stat follows links, so a link to a named pipe is reported as the pipe.
    return stat(path.c_str(), &status) == 0 ? Special(status) : 0;
}

// Useful before a blocking open: opening a named pipe for reading waits until somebody opens it
// for writing.
void RefuseSpecialToReadFrom(const FolderHandle& folder, const std::string& name) {
    if (const mode_t special = SpecialAt(folder, name)) {
        KOR_THROW(NotAFileToReadFrom(folder.PathOf(name), special));
    }
}

void RefuseSpecialToReadFrom(const std::string& path) {
    if (const mode_t special = SpecialAt(path)) {
        KOR_THROW(NotAFileToReadFrom(path, special));
    }
}

void ThrowStepError(const std::string& action, const std::string& path, const std::error_code& error) {
    // Numbers of these two categories are errno values, which ChangeCause can explain. A number of
    // another category would mean something else to strerror, so such an error brings its own
    // message. The exception carries the file and line of the throw below, not those of the
    // caller; the action and the path tell the steps apart.
    const std::string cause = error.category() == std::generic_category() || error.category() == std::system_category()
                                  ? ChangeCause(path, error.value())
                                  : error.message();
    KOR_THROW("Cannot " + action + " " + path + ": " + cause + ".");
}

std::string ChangeCause(const std::string& path, int error) {
    if (error == EROFS || error == EXDEV) {
        const fs::path folder = fs::path(path).parent_path();
        // The folder is tried before the path because the path may not exist yet, and statvfs
        // fails on a missing one. A bare file name has an empty parent, which is skipped. For
        // /mnt/a.txt on a read-only mount at /mnt the cause is "/mnt is read-only".
        for (const fs::path& place : {folder, fs::path(path)}) {
            struct statvfs system {};
            if (!place.empty() && statvfs(place.c_str(), &system) == 0 && (system.f_flag & ST_RDONLY) != 0) {
                return place.string() + " is read-only";
            }
        }
    }
    return std::strerror(error);
}

std::string FolderCause(const std::string& path, int error) {
    struct stat status {};
    // These errors can mean that something other than a folder stands at the path. lstat finds a
    // link even when it leads nowhere, which is how ENOENT can come with an entry that exists.
    if ((error == EEXIST || error == ENOENT || error == ENOTDIR) && lstat(path.c_str(), &status) == 0) {
        if (S_ISLNK(status.st_mode)) {
            std::error_code unread;
            const std::string target = fs::read_symlink(path, unread).string();
            if (stat(path.c_str(), &status) != 0) {
                // Saved at once, since building the strings below may change errno.
                const int unreachable = errno;
                if (unreachable == ENOENT || unreachable == ENOTDIR) {
                    return "it is a symbolic link to " + target + ", which does not exist";
                }
                // A loop of links, or a folder on the way that may not be searched.
                return "it is a symbolic link to " + target +
                       ", which cannot be followed: " + std::strerror(unreachable);
            }
            if (!S_ISDIR(status.st_mode)) {
                return "it is a symbolic link to " + target + ", which is not a folder";
            }
        } else if (!S_ISDIR(status.st_mode)) {
            const std::string kind = SpecialKind(status.st_mode);
            return "it is " + (kind.empty() ? std::string("a file") : kind) + ", not a folder";
        }
    }
    // Reached as well when the path is a folder or a link to one: then nothing stands in the way
    // at the path itself, and the error number has to explain the failure.
    return ChangeCause(path, error);
}

std::vector<fs::directory_entry> FolderEntries(const std::string& folder) {
    // The whole list is gathered before returning, so the folder is closed again by the time a
    // caller such as CopyBelow goes down into the entries.
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    fs::directory_iterator entry(folder, error);
    if (error) {
        KOR_THROW("Cannot read " + folder + ": " + FolderCause(folder, error.value()) + ".");
    }
    for (const fs::directory_iterator end; entry != end;) {
        entries.push_back(*entry);
        // increment with an error code stands in for ++, which would throw the library's exception
        // type instead of this program's. A failed increment also turns the iterator into the end,
        // so without the check a list cut short would look complete.
        entry.increment(error);
        if (error) {
            ThrowStepError("read", folder, error);
        }
    }
    return entries;
}

// Returns true only if this call made the last folder, the path itself. It returns false when that
// folder already stood or another process made it first, even if folders above it were made here.
bool CreateDirectories(const std::string& path) {
    if (path.empty()) {
        KOR_THROW("Cannot create a directory without a path.");
    }
    // The folders from the path up to the first that exists, or that cannot be examined: its
    // making then tells why. A file on the way ends the walk where it stands.
    std::vector<fs::path> missing;
    fs::path folder = fs::path(path).lexically_normal();
    // After normalising, a/b/ still ends in an empty file name, and its parent a/b is the folder
    // meant. Without this step the walk would list the same folder twice, and the second making
    // would find it there and turn the result to false.
    if (!folder.has_filename() && folder.has_parent_path()) {
        folder = folder.parent_path();
    }
    for (;;) {
        struct stat status {};
        if (stat(folder.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode)) {
                KOR_THROW("Cannot create directory " + folder.string() + ": " + FolderCause(folder, ENOTDIR) + ".");
            }
            break;
        }
        const int error = errno;
        missing.push_back(folder);
        // Going up helps only when the folder or a part before it is missing; another error, such
        // as EACCES, is left for the making to report. The other two tests end the walk at the
        // first part of a relative path and at the root, which is its own parent.
        if ((error != ENOENT && error != ENOTDIR) || !folder.has_parent_path() || folder.parent_path() == folder) {
            break;
        }
        folder = folder.parent_path();
    }
    bool made = false;
    // The list runs from the innermost folder outwards and is worked through from its end, because
    // a folder can only be made in one that exists. With /a present and /a/b/c wanted, it holds
    // /a/b/c and /a/b, and /a/b is made first.
    for (auto next = missing.rbegin(); next != missing.rend(); ++next) {
        const int error = MakeFolderAt(AT_FDCWD, next->string());
        made = error == 0;
        if (made) {
            continue;
        }
        struct stat status {};
        // Made meanwhile by another.
        if (error == EEXIST && stat(next->c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            continue;
        }
        KOR_THROW("Cannot create directory " + next->string() + ": " + FolderCause(*next, error) + ".");
    }
    return made;
}

namespace {

// Copies the open source into the target file, which is made anew; a partial target goes.
void CopyOpenFile(const UniqueDescriptor& from, const std::string& source, int folder, const std::string& name,
                  const std::string& target) {
    struct stat status {};
    // The path overloads of CopyFile leave the check of their open to this line, which counts on
    // errno still being the one that open set.
    if (!from.IsOpen() || fstat(from.Get(), &status) != 0) {
        ThrowStepError("read from", source, ErrorOf(errno));
    }
    // A named pipe opened without waiting, or a device, would give a copy of nothing, or without end.
    if (const std::string refusal = NotAFileToReadFrom(source, status.st_mode); !refusal.empty()) {
        KOR_THROW(refusal);
    }
    const mode_t mode = status.st_mode & 07777;
    // O_CREAT with O_EXCL fails if the name exists, even as a link that leads nowhere. An existing
    // target is therefore neither overwritten nor deleted by the PartialFile below, which is
    // reached only once this call has created the file.
    UniqueDescriptor to(openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!to.IsOpen()) {
        ThrowStepError("write to", target, ErrorOf(errno));
    }
    PartialFile partial(folder, name);
    CopyBytes(from, std::move(to), mode, source, target);
    partial.Keep();
}

} // namespace

void CopyFile(const std::string& source, const std::string& target) {
    const UniqueDescriptor from(open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    // With AT_FDCWD the target is taken as an ordinary path, relative to the working directory
    // unless it is absolute, both for creating the file and for deleting a partial one.
    CopyOpenFile(from, source, AT_FDCWD, target, target);
}

void CopyFile(const std::string& source, const FolderHandle& target, const std::string& name) {
    const UniqueDescriptor from(open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    CopyOpenFile(from, source, target.Descriptor(), name, target.PathOf(name));
}

void CopyFile(const UniqueDescriptor& source, const std::string& sourcePath, const FolderHandle& target,
              const std::string& name) {
    // Reading starts where the caller's descriptor stands, so one that has been read from gives
    // only the rest. The descriptor is borrowed and not closed here.
    CopyOpenFile(source, sourcePath, target.Descriptor(), name, target.PathOf(name));
}

namespace {

// A link below a folder walked, met as the caller asked.
void MeetLink(const LinkMet& linkMet, const std::string& link) {
    // Without a callback, links are passed over silently; an exception from the callback ends the
    // walk.
    if (linkMet) {
        linkMet(link);
    }
}

} // namespace

void CopyTree(const FolderHandle& source, const FolderHandle& target, const LinkMet& linkMet) {
    // Depth first, with one pair of folders open a level, so that no depth takes a frame of the
    // stack; each folder gets its source's permissions once it is filled, as CopyTree by path.
    struct Level {
        FolderHandle from;
        FolderHandle to;
        std::vector<std::string> names;
        std::size_t next = 0;
    };
    std::vector<Level> levels;
    // Reads the names before the level is pushed, so entries added to the folder afterwards are
    // not visited.
    const auto enter = [&levels](FolderHandle from, FolderHandle to) {
        Level level{std::move(from), std::move(to), {}, 0};
        if (const int error = level.from.Names(level.names)) {
            KOR_THROW("Cannot read " + level.from.Path() + ": " + std::strerror(error) + ".");
        }
        levels.push_back(std::move(level));
    };
    int error = 0;
    // Each Level owns its two handles while the caller's are only borrowed, so the walk starts on
    // handles of its own, obtained through Again.
    auto from = source.Again(error);
    if (error != 0) {
        ThrowStepError("read", source.Path(), ErrorOf(error));
    }
    auto to = target.Again(error);
    if (error != 0) {
        ThrowStepError("write to", target.Path(), ErrorOf(error));
    }
    enter(std::move(from), std::move(to));
    while (!levels.empty()) {
        // This reference holds only until enter pushes another level, which may move the vector's
        // elements. That is why enter is the last step of a round and the reference is taken anew
        // in the next.
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            TakePermissions(level.from, level.to);
            levels.pop_back();
            continue;
        }
        const std::string name = level.names[level.next++];
        struct stat status {};
        if (const int unexamined = level.from.Status(name, status)) {
            ThrowStepError("read", level.from.PathOf(name), ErrorOf(unexamined));
        }
        if (S_ISLNK(status.st_mode)) {
            MeetLink(linkMet, level.from.PathOf(name));
            continue;
        }
        if (S_ISREG(status.st_mode)) {
            CopyFileBetween(level.from, level.to, name);
            continue;
        }
        if (!S_ISDIR(status.st_mode)) {
            KOR_THROW("Cannot copy " + level.from.PathOf(name) + ": it is " + SpecialKind(status.st_mode) +
                      ", not a file or a folder.");
        }
        const std::string made = level.to.PathOf(name);
        // EEXIST is let through so that a folder already in the target is filled further. Whether
        // the entry really is a folder shows when Child opens it below.
        if (const int unmade = level.to.MakeFolder(name); unmade != 0 && unmade != EEXIST) {
            KOR_THROW("Cannot create directory " + made + ": " + std::strerror(unmade) + ".");
        }
        auto fromBelow = level.from.Child(name, error);
        // A folder that became a link since it was examined is met as a link is.
        if (error == ELOOP) {
            MeetLink(linkMet, level.from.PathOf(name));
            continue;
        }
        if (error != 0) {
            ThrowStepError("read", level.from.PathOf(name), ErrorOf(error));
        }
        auto toBelow = level.to.Child(name, error);
        if (error != 0) {
            KOR_THROW("Cannot create directory " + made + ": " + std::strerror(error) + ".");
        }
        enter(std::move(fromBelow), std::move(toBelow));
    }
}

void CopyTree(const std::string& source, const std::string& target, Links links) {
    CopyBelow(source, target, links);
}

std::uint64_t FileSize(const std::string& path) {
    std::error_code error;
    // The overload with an error code keeps the library's exception from getting out, so the
    // caller sees the same exception type and wording as from the other steps.
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) {
        ThrowStepError("read from", path, error);
    }
    return size;
}

std::uint64_t TreeSize(const std::string& path) {
    std::uint64_t size = 0;
    std::error_code error;
    fs::recursive_directory_iterator entry(path, fs::directory_options::follow_directory_symlink, error);
    // Holds the last entry reached, which the error after the loop names; it starts as the path
    // itself in case the walk cannot begin.
    std::string reading = path;
    for (const fs::recursive_directory_iterator end; !error && entry != end; entry.increment(error)) {
        reading = entry->path().string();
        if (!entry->is_regular_file(error) || error) {
            continue;
        }
        const std::uint64_t file = entry->file_size(error);
        size = file > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                       : size + file;
    }
    if (error) {
        ThrowStepError("read", reading, error);
    }
    return size;
}

std::uint64_t TreeSize(const FolderHandle& folder, const LinkMet& linkMet) {
    struct Level {
        FolderHandle folder;
        std::vector<std::string> names;
        std::size_t next = 0;
    };
    std::vector<Level> levels;
    // As in CopyTree, the levels live in a vector instead of in recursive calls, with one folder
    // open for each level of depth.
    const auto enter = [&levels](FolderHandle entered) {
        Level level{std::move(entered), {}, 0};
        if (const int error = level.folder.Names(level.names)) {
            ThrowStepError("read", level.folder.Path(), ErrorOf(error));
        }
        levels.push_back(std::move(level));
    };
    int error = 0;
    auto start = folder.Again(error);
    if (error != 0) {
        ThrowStepError("read", folder.Path(), ErrorOf(error));
    }
    enter(std::move(start));
    std::uint64_t size = 0;
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            continue;
        }
        const std::string name = level.names[level.next++];
        struct stat status {};
        if (const int unexamined = level.folder.Status(name, status)) {
            ThrowStepError("read", level.folder.PathOf(name), ErrorOf(unexamined));
        }
        if (S_ISREG(status.st_mode)) {
            // st_size is the length of the file, not the space it takes on disk: a sparse file
            // counts in full, and a file with two names in the tree counts twice.
            const auto bytes = static_cast<std::uint64_t>(status.st_size);
            // The sum stops at the maximum instead of wrapping round to a small number. Comparing
            // with the room that is left avoids the overflow that testing the sum would run into.
            // In 8 bits, with size 250 and bytes 10, 10 is more than 255 - 250, so the result is
            // 255.
            size = bytes > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                            : size + bytes;
            continue;
        }
        if (S_ISLNK(status.st_mode)) {
            MeetLink(linkMet, level.folder.PathOf(name));
            continue;
        }
        // Pipes, sockets and devices add nothing here, whereas CopyTree refuses them.
        if (!S_ISDIR(status.st_mode)) {
            continue;
        }
        auto below = level.folder.Child(name, error, level.folder.PathOf(name));
        // A folder that became a link since it was examined is met as a link is.
        if (error == ELOOP) {
            MeetLink(linkMet, level.folder.PathOf(name));
            continue;
        }
        if (error != 0) {
            ThrowStepError("read", level.folder.PathOf(name), ErrorOf(error));
        }
        enter(std::move(below));
    }
    return size;
}

void RemoveTree(const std::string& path) {
    std::error_code error;
    // A path that does not exist is no error, so removing twice is fine. A symbolic link is
    // removed itself, and what it points to stays.
    fs::remove_all(path, error);
    if (error) {
        ThrowStepError("remove", path, error);
    }
}

void ReadWhole(const UniqueDescriptor& file, const std::string& path, std::string& data) {
    // Whatever the caller left in data goes first, so after a failure it holds only what was read
    // from this file.
    data.clear();
    // A pipe has no start to go back to.
    if (lseek(file.Get(), 0, SEEK_SET) < 0 && errno != ESPIPE) {
        KOR_THROW("Cannot read binary data from " + path + ": " + std::strerror(errno) + ".");
    }
    struct stat status {};
    // The size only saves regrowing the string. The loop below reads until the end, so a file that
    // changed its length since then is still taken as it is, and a failed fstat does no harm.
    if (fstat(file.Get(), &status) == 0 && S_ISREG(status.st_mode)) {
        data.reserve(static_cast<std::size_t>(status.st_size));
    }
    char block[1 << 16];
    for (;;) {
        const ssize_t got = read(file.Get(), block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // EAGAIN comes from a descriptor that does not wait, such as a pipe with nothing in it at
        // the moment. It ends the reading as the end of the file does, and the data gathered so
        // far is the result.
        if (got < 0 && errno != EAGAIN) {
            KOR_THROW("Cannot read binary data from " + path + ": " + std::strerror(errno) + ".");
        }
        if (got <= 0) {
            return;
        }
        data.append(block, static_cast<std::size_t>(got));
    }
}

} // namespace Kor::FileSystem
