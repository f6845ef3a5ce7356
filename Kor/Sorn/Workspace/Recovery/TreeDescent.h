#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"

namespace Kor::Sorn {

// The way from a folder held open down through the folders of the tree at one of its entries, for
// walks that visit each entry of a tree of any depth once: the levels lie on the heap, not on the
// stack, and a part's path is built only when a part is named. Only the deepest few levels hold
// their folders open, so that a chain deeper than the descriptors a process may have is walked
// all the same; a level above them is opened again on the way back up, through ".." of the level
// below, and taken only when it is the very folder that was left (its device and inode). When it
// is not (the folder below was moved meanwhile), the way is walked again by names from the
// nearest folder still held, each step checked the same way and none through a link; a level
// that cannot be found again is given up as a part that moved.
class TreeDescent {
public:
    using Status = struct statx;

    struct Level {
        // Open while the level is among the deepest; the start's is the caller's.
        FileSystem::FolderHandle folder;
        // The folder's own status, by which it is known again.
        Status status{};
        // Its entries, and the next to visit.
        std::vector<std::string> names;
        std::size_t next = 0;
        // Whether everything visited in it so far went (for a deletion).
        bool emptied = true;
    };

    // Starts at the folder, whose status is given, with its one entry of that name to visit,
    // named by the path in sentences.
    TreeDescent(const FileSystem::FolderHandle& folder, const Status& status, std::string name, std::string path);

    Level& Deepest() { return m_levels.back(); }
    // The deepest level's folder, held open.
    const FileSystem::FolderHandle& Folder() const;
    // The next entry of the deepest level to visit, or false when it has none left.
    bool NextName(std::string& name);
    // Steps down into the folder of the entry that NextName gave last, opened and examined by the
    // caller, with its entries to visit.
    void Enter(FileSystem::FolderHandle folder, const Status& status, std::vector<std::string> names);
    // The name that NextName gave last.
    const std::string& LastName() const;
    // Whether the deepest level is the start, which Leave cannot leave.
    bool AtStart() const { return m_levels.size() == 1; }
    // Steps back up to the level above, held open again; its NextName gave last the name of the
    // folder left. The part given up when the way back cannot be found (see above), or when the
    // folder left no longer stands at its name: the walk then goes on at the nearest level above
    // it that was found again.
    std::optional<UndeletablePart> Leave();
    // The path of an entry of the deepest level.
    std::string PathOf(const std::string& name) const;

private:
    std::string LevelPath(std::size_t level) const;
    // Opens the level above the deepest through its "..".
    bool ReopenParent();
    // Walks down again by names from the nearest level held to the level above the deepest; the
    // part given up when a level on the way is not the folder that was left.
    std::optional<UndeletablePart> WalkBackDown();

    const FileSystem::FolderHandle& m_start;
    std::string m_path;
    std::vector<Level> m_levels;
    // The shallowest level below the start whose folder is held open: those from it down are.
    std::size_t m_firstHeld = 1;
};

// Whether the entry of that status is a mount point as the system reports it, or any folder on
// another file system than the folder that holds it: a mount that the system does not report as
// one, or a file system's own subvolume. Either way its files are not a tree's to delete.
bool IsMountPoint(const TreeDescent::Status& status, const TreeDescent::Status& folder);

// Whether the status is that of the folder known by the other: the same device and inode.
bool SameFolder(const TreeDescent::Status& status, const TreeDescent::Status& known);

// The status of the entry in the folder, a link's own and no automount started: 0, or the error
// number.
int Examine(const FileSystem::FolderHandle& folder, const std::string& name, TreeDescent::Status& status);
// The same of the folder held open itself.
int Examine(const FileSystem::FolderHandle& folder, TreeDescent::Status& status);

} // namespace Kor::Sorn
