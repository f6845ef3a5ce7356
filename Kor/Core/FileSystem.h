#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Core/UniqueDescriptor.h"

namespace Kor::FileSystem {

// Whether anything stands at the path, a link included whatever it points to.
bool PathExists(const std::string& path);

// Absolute, weakly canonical form of a path without a trailing separator.
std::filesystem::path Absolute(const std::filesystem::path& path);

// A byte count with one decimal and a decimal unit: "999 bytes", "1.0 KB", "1234.6 GB".
std::string SizeString(std::uint64_t bytes);

// Home directory of the real user, from the password database.
std::filesystem::path HomeDirectory();

// Times of a file (symbolic links followed), in nanoseconds since the epoch, whole seconds.
struct Time {
    explicit Time(const std::string& path);
    explicit Time(const std::filesystem::path& path);

    std::int64_t changed = 0;
    std::int64_t modified = 0;
    std::int64_t accessed = 0;
};

// Empties a directory and keeps it; anything that is not a directory is left alone, and so is a
// symbolic link to one, so that emptying never reaches through a link into another tree.
std::uintmax_t ClearDirectory(const std::filesystem::path& directory);

// A file written beside its target and renamed over it on Commit, so that readers never see a
// half-written file and a failure keeps the old one. Without Commit the temporary file is removed.
class AtomicFile {
public:
    explicit AtomicFile(std::string target);
    // The file of that name in the folder held open: the temporary file is made in that folder
    // without following a link, and Commit renames it there and flushes that folder, so that a
    // folder swapped for a link meanwhile is never written behind. Paths name the folder's path
    // and the file's name.
    AtomicFile(const FolderHandle& folder, const std::string& name);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // The process that wrote a temporary file of this class, read from its file name; nothing
    // when the name is not one that this class gives.
    static std::optional<int> TemporaryWriter(const std::string& fileName);

    // Callers that write through a stream of their own open this path; it exists already.
    const std::string& TemporaryPath() const { return m_temporaryPath; }
    // Or they write through the temporary file's descriptor, open for reading and writing, which
    // stays this object's: a folder swapped on the way to the path meanwhile does not turn it aside.
    int Descriptor() const { return m_descriptor; }
    const std::string& Target() const { return m_target; }
    // A descriptor of the file being written, for reading and writing, that stays open after
    // Commit: the very file that the target names then, whatever is put at that name later.
    UniqueDescriptor Hold() const;

    void Write(const void* data, std::size_t size);
    void Write(const std::string& bytes) { Write(bytes.data(), bytes.size()); }

    // Flushes the data to the disk and renames the file over the target. A target that could not
    // be used nor kept aside when it was read is kept aside first: "Cannot save <target>: it could
    // not be used, and no name is free to keep it aside, ...; remove old copies such as <kept>."
    // when every kept name is still taken, and nothing is replaced. Writers of many files
    // may pass false and flush the whole file system once when they are done (syncfs).
    void Commit(bool flushToDisk = true);

private:
    [[noreturn]] void Fail(int error) const;
    // Makes the temporary file beside the target.
    void MakeTemporary();
    // A target that could not be used and could not be kept aside when it was read (see
    // KeepAside) is kept aside now, before the rename would replace it; the commit is refused
    // with a sentence naming it when it still cannot be.
    void KeepLeftTarget() const;

    // The folder held open, for the form that writes into one; else the paths are used.
    FolderHandle m_folder;
    std::string m_name;
    std::string m_temporaryName;
    std::string m_target;
    std::string m_temporaryPath;
    int m_descriptor = -1;
    bool m_committed = false;
};

// Removes, below the directory, the temporary files of AtomicFile whose writing process has ended
// (a process killed while writing leaves them behind). Links are not followed, and files of
// other names, or of this process and of processes still running, stay. Returns the count.
std::uintmax_t RemoveStaleTemporaries(const std::filesystem::path& directory);
// The same below the folder held open, through the descriptors of the folders below it, each
// opened without following a link.
std::uintmax_t RemoveStaleTemporaries(const FolderHandle& folder);

// Writes the whole file atomically (see AtomicFile).
void WriteFileAtomically(const std::string& path, const std::string& bytes);

// Makes the entries of the directory (a rename into it, say) durable: 0, or the error number.
int FlushDirectory(const std::string& directory);

// Flushes everything written to the file system that holds the directory to the disk (syncfs):
// one flush for many files that were committed without one. A write that the system could not
// complete since then fails it with the system's error text.
void FlushFileSystem(const std::string& directory);
// The same for the folder held open, wherever it lies now.
void FlushFileSystem(const FolderHandle& folder);

} // namespace Kor::FileSystem
