#pragma once

#include <string>
#include <utility>

namespace Kor::Testing {

// What stands in the way of deleting files besides permissions, and the user that permissions
// judge, for tests of code that deletes. Tests run as root, whom permissions do not stop.

// Sets or clears the file's immutable flag (FS_IMMUTABLE_FL) or append-only flag (FS_APPEND_FL)
// as chattr does, on a folder or a regular file; true when done, false where the file system
// keeps no such flags.
bool SetFileFlag(const std::string& path, int flag, bool set);
// Clears both flags on the path and on every folder and regular file below it, links not
// followed, so that a test's directory can be deleted whatever a test left marked.
void ClearFileFlags(const std::string& path);
// Clears the flags below the path at the end of a scope; made after the test's directory, it
// ends before the directory is deleted.
class ClearedFileFlags {
public:
    explicit ClearedFileFlags(std::string path) : m_path(std::move(path)) {}
    ~ClearedFileFlags() { ClearFileFlags(m_path); }
    ClearedFileFlags(const ClearedFileFlags&) = delete;
    ClearedFileFlags& operator=(const ClearedFileFlags&) = delete;

private:
    std::string m_path;
};

// File systems that a workspace may lie on and that keep their files' identities their own way.
enum class OwnFileSystem {
    Tmpfs,
    // ext4 with 128-byte inodes, the default of small volumes: no times of making, and a deleted
    // folder's inode number is soon given to the next one made.
    Ext4WithoutBirthTimes,
    // An overlay of an empty lower folder, as containers and live systems run on.
    Overlay,
};
const char* Name(OwnFileSystem kind);

// Mounts a file system of its own on the folder, in a mount namespace of this process's own, so
// that the mount is seen by this process and its children alone and goes when they end. For a
// forked child: the test process itself keeps the host's view. The ext4 one needs mkfs.ext4 and a
// free loop device.
void MountOwnFileSystem(const std::string& folder, OwnFileSystem kind = OwnFileSystem::Tmpfs);

// Makes the folder a read-only view of itself, in a mount namespace of this process's own: the
// file system stays the same, yet a rename into or out of the folder is refused, as crossing
// mounts. For a forked child, as MountOwnFileSystem.
void MountReadOnlyView(const std::string& folder);

// The unprivileged user and group "nobody", and the tree given to it.
constexpr unsigned nobody = 65534;
// Makes everything at and below the path, links not followed, belong to nobody.
void GiveToNobody(const std::string& path);
// Makes this process run as nobody for good (real, effective and saved ids, no supplementary
// groups). For a forked child.
void BecomeNobody();

} // namespace Kor::Testing
