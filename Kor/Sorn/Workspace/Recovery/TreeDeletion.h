#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Kor/Core/FolderHandle.h"

namespace Kor::Sorn {

// A part of a tree that cannot be deleted, with the reason in words that complete
// "Cannot remove <path>: ".
struct UndeletablePart {
    std::string path;
    std::string cause;
};

// Each step below names the entry to judge or delete by its name in a folder held open, and walks
// down through the descriptors of the folders below it, each opened without following a link
// (FileSystem::FolderHandle): a folder that another process swaps for a symbolic link meanwhile
// leads no step out of the tree, and nothing behind a link is examined, emptied or deleted; the
// link itself is a name that goes. Parts are named by the folder's path and the names below it.
// The forms that take a path open the folder that holds it, links on the way followed, as the
// caller's choice of path; the workspace hands its own folders (Workspace::FolderBelowRoot).

// The first part of the tree at the entry, the entry itself included, that this process could not
// delete, or nothing when all of it can go; judged before anything changes, so that a removal can
// be refused whole. A part cannot be deleted when it is marked immutable or append-only (which
// stops a privileged process too), when it is a mount point (the file system attached there is not
// the tree's to empty), when it cannot be examined, and, for a process without privileges, when it
// belongs to another user in a sticky folder that is not the process's own. A folder also cannot
// be deleted when the effective user may not list, search and change it, since what it holds must
// go first. A symbolic link is judged as a name in its folder and never followed. The walk examines
// each entry once and lists each folder; it reads no file, and opens a folder or regular file only
// on a file system that does not report the flags with the rest of a file's status. What changes
// while it runs is judged as it was found, so a deletion that follows may still fail.
std::optional<UndeletablePart> FindUndeletablePart(const FileSystem::FolderHandle& folder, const std::string& name);
std::optional<UndeletablePart> FindUndeletablePart(const std::string& path);

// Deletes the tree at the entry as far as it can, links not followed: a part that cannot be
// deleted stays with the folders that hold it, and everything else goes. Nothing is deleted on a
// file system mounted below the entry. Each part left is logged as a warning with the system's
// cause (WarnOfPartsLeft); nothing is thrown. True when nothing is left at the entry.
bool DeleteWhatCan(const FileSystem::FolderHandle& folder, const std::string& name);
bool DeleteWhatCan(const std::string& path);
// The same, giving the parts left, each with its cause.
std::vector<UndeletablePart> PartsLeftAfterDeleting(const FileSystem::FolderHandle& folder, const std::string& name);
std::vector<UndeletablePart> PartsLeftAfterDeleting(const std::string& path);
// The same without the warnings, for callers that raise what is left instead.
std::vector<UndeletablePart> DeleteTree(const FileSystem::FolderHandle& folder, const std::string& name);
// The same for callers whose step fails when anything is left: throws "Cannot remove <part>:
// <cause>." naming the first part left.
void RemoveTree(const FileSystem::FolderHandle& folder, const std::string& name);

// The same for the tree at a path below the root, reached from the root through folders alone,
// none through a symbolic link (FileSystem::Walk), the root opened as the caller names it: for
// callers that know a workspace's root and a path in it. Nothing at the path is no error; a link
// on the way is a part left, named with "it is a symbolic link, which is never followed", and
// nothing behind it is deleted; a path with ".." in it, or not below the root, is left whole.
std::vector<UndeletablePart> DeleteTreeBelow(const std::string& root, const std::string& path);

// The same for callers whose step fails when anything is left: throws "Cannot remove <part>:
// <cause>." naming the first part left.
void RemoveTreeBelow(const std::string& root, const std::string& path);

// Logs the parts left of the tree at the path as warnings that a later start tries again: the
// first few by name and cause, the rest by their count.
void WarnOfPartsLeft(const std::string& path, const std::vector<UndeletablePart>& left);

} // namespace Kor::Sorn
