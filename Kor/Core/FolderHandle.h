#pragma once

#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "Kor/Core/UniqueDescriptor.h"

namespace Kor::FileSystem {

// A folder held open by a descriptor, and the steps on the entries directly in it.
//
// A step by path looks every folder on the way up again, so a folder that another process
// replaces by a symbolic link between a check and the step leads the step wherever the link
// points. A step through a handle names an entry of the very folder that was opened, wherever that
// folder has been renamed to since, and no step follows a link in the entry's own place: a link
// swapped in at any moment can neither lead a step out of the tree nor let it act on what the link
// points to. Walking down from a start folder (Walk) opens each folder on the way the same way.
//
// Steps return 0 or the error number, so that callers word the sentence; a handle keeps the path it
// was reached by for those sentences alone.
class FolderHandle {
public:
    FolderHandle() = default;

    // The folder at the path, links on the way followed: the start of a walk, such as a workspace
    // root, which is the user's to choose.
    static FolderHandle Open(const std::string& path, int& error);
    // The folder of that name in this one. ELOOP when the entry is a symbolic link, which is not
    // followed, ENOTDIR when it is something else than a folder.
    FolderHandle Child(const std::string& name, int& error) const;
    // The same, the handle keeping the given path for its sentences: a walk far down a tree names
    // its parts itself, as building every level's path from the start would take time in the
    // square of the depth.
    FolderHandle Child(const std::string& name, int& error, std::string path) const;
    // A second handle of this folder.
    FolderHandle Again(int& error) const;

    bool IsOpen() const { return m_folder.IsOpen(); }
    int Descriptor() const { return m_folder.Get(); }
    // The path that the folder was reached by, and that of an entry of it.
    const std::string& Path() const { return m_path; }
    std::string PathOf(const std::string& name) const { return m_path + "/" + name; }

    // The entry's own status, a link's not followed.
    int Status(const std::string& name, struct stat& status) const;
    // The folder's own status.
    int Status(struct stat& status) const;
    // The names in the folder but "." and "..".
    int Names(std::vector<std::string>& names) const;
    // Opens a file of the folder, never through a link (O_NOFOLLOW and O_CLOEXEC are added).
    int OpenFile(const std::string& name, int flags, UniqueDescriptor& file, mode_t mode = 0600) const;
    // Makes a folder of that name here, as MakeFolderAt does.
    int MakeFolder(const std::string& name) const;
    // Removes a name that is not a folder: a link goes itself, nothing it points to.
    int Unlink(const std::string& name) const;
    int RemoveFolder(const std::string& name) const;
    // Gives the entry a second name in the target folder; a link gets a second name of itself.
    int Link(const std::string& name, const FolderHandle& target, const std::string& targetName) const;
    // renameat2 with the flags (RENAME_NOREPLACE, RENAME_EXCHANGE; 0 replaces the target).
    int Rename(const std::string& name, const FolderHandle& target, const std::string& targetName,
               unsigned flags = 0) const;
    // Sets the entry's time of modification, a link's own.
    int SetModified(const std::string& name, const struct timespec& modified) const;
    // Makes the folder's entries durable.
    int Flush() const;

private:
    FolderHandle(UniqueDescriptor folder, std::string path) : m_folder(std::move(folder)), m_path(std::move(path)) {}

    UniqueDescriptor m_folder;
    std::string m_path;
};

// Makes the folder of that name in the folder open as the descriptor (AT_FDCWD: the name is a
// path) with the mode that any program gives a new folder, as mkdir -p does: 0777, less what the
// process's umask withholds. No folder of the library is made more private or more open than the
// user's umask asks, so that a group that shares the workspace under umask 002 can add to each of
// them. 0 or the error number.
int MakeFolderAt(int folder, const std::string& name);

// The most copies kept beside one file: keptName and keptName-1 up to keptName-<this>.
constexpr int maximumKeptCopies = 1000;

// Renames the entry of the folder to keptName, or to the first of keptName-1, keptName-2, ...
// that no entry holds, so that a copy kept there earlier is never replaced. Each name is claimed
// by the rename itself (renameat2 with RENAME_NOREPLACE, or a second link and then the old name
// removed where the file system has no such rename), never looked at first: a name that another
// process takes meanwhile is passed over, not written over. 0 with taken set to the name the entry
// now has, or the error number (EEXIST when every name is taken).
//
// A file that cannot be renamed stays where it is, and its text would be lost to the next save
// that replaces it: the process holds it, by a descriptor that keeps its identity from passing to
// another file, until it is kept aside or removed, and AtomicFile replaces no file so held before
// KeepLeftAside has kept it.
int KeepAside(const FolderHandle& folder, const std::string& name, const std::string& keptName, std::string& taken);

// The end of a log line about a file that KeepAside could not rename to keptPath (a path for
// the person who reads the log): why, and, when every name is taken, the way out.
std::string KeepAsideRefusal(const std::string& keptPath, int error);

// Whether any file that KeepAside could not rename is still held.
bool AnyLeftInPlace();

// For a step that is about to replace the entry: when it is a file that KeepAside could not
// rename, it is kept aside now under the kept name asked for then. 0, taken set to the name the
// file now has or left empty when the entry is no such file, or the error number (EEXIST when
// every name is still taken), keptName set to the kept name asked for.
int KeepLeftAside(const FolderHandle& folder, const std::string& name, std::string& keptName, std::string& taken);

// Where a walk stopped: the error number, and the path of the entry that refused it.
struct WalkStop {
    int error = 0;
    std::string path;
};

// Walks from the folder down the relative path (parts separated by "/", none of them "..") through
// folders only, each opened by Child. The folder reached, or nothing open with the stop set: ELOOP
// for a symbolic link on the way, ENOENT for a missing part, and so on.
FolderHandle Walk(const FolderHandle& from, const std::string& relative, WalkStop& stop);

} // namespace Kor::FileSystem
