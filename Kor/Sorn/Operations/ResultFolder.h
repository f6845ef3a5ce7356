#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Core/UniqueDescriptor.h"

// Declared only: the mesh headers bring in Open3D and Eigen, which most of the sources that hold
// a result folder never touch; those that read a mesh include Kor/Geometry/Mesh.h.
namespace Kor::Geometry {
class Mesh;
}

namespace Kor::Sorn {

class RecordFolders;

// The folder in which a task keeps its results from one request to the next (a merge's step
// meshes, a heat map's cached results), and the steps on the files in it.
//
// A task that works by path looks up every folder on the way again at each step: a folder above
// its results that another process swaps for a symbolic link while the task runs would lead the
// later steps into a folder of the user's, whose files the task would then read, overwrite or
// delete. So the folder is reached from the workspace root through folders alone, never through
// a link, and held from then on: every step names an entry of it, and the scans that the task
// reads are opened the same way. A link met on the way fails the step with "Cannot use <path>:
// <link> is a symbolic link, which is never followed.", and nothing behind it is touched.
//
// The form without a root opens the folder as the caller names it, links on the way followed as
// the caller's own choice, and the scans by their paths: for folders of no workspace.
class ResultFolder {
public:
    explicit ResultFolder(std::string path);
    // The folder at the path below the workspace root.
    ResultFolder(std::string root, std::string path);

    const std::string& Path() const { return m_path; }
    std::string PathOf(const std::string& name) const { return m_path + "/" + name; }

    // The folder held, or none while it is not there.
    const FileSystem::FolderHandle* Existing() const;
    // The folder held, made first with the missing folders on the way when it is not there.
    // Throws "Cannot create directory <folder>: <cause>.".
    const FileSystem::FolderHandle& Made() const;

    // Whether the folder holds a regular file of that name; a link of that name is none.
    bool HasFile(const std::string& name) const;
    // Whether anything stands at that name: a file, or a link, named pipe, socket or device, which
    // OpenFile names. A cache read asks this rather than HasFile, for a cache that it took for
    // missing would be rebuilt with no word of what stood in its place.
    bool HasEntry(const std::string& name) const;
    // The size of that file. Throws "Cannot read from <path>: <cause>.".
    std::uint64_t FileSize(const std::string& name) const;
    // That file opened for reading, never waiting. Throws "Cannot read from <path>: <cause>.", and
    // "Cannot read from <path>: it is a named pipe, not a file." (a socket, a device alike) before
    // anything opens such a file; so do both forms of OpenInput.
    UniqueDescriptor OpenFile(const std::string& name) const;
    // Deletes the entry of that name with everything below it, no link followed; nothing there is
    // no error. Throws "Cannot remove <part>: <cause>." naming the first part left.
    void Remove(const std::string& name) const;

    // The folder that holds a file elsewhere in the workspace that the task reads (a scan, a
    // texture image), reached through the folders held from the root, and the file's name in it;
    // a link in the file's place is refused as one on the way is.
    // Throws "Cannot read from <path>: <cause>.", and "Cannot read from <path>: it is not in the
    // workspace." for a path that does not lie below the root.
    FileSystem::FolderHandle InputFolder(const std::string& path, std::string& name) const;
    // That file opened for reading, never through a link in its own place.
    UniqueDescriptor OpenInput(const std::string& path) const;
    // The same, 0 or the error number that stopped it for the caller to word; a link on the way or
    // in the file's place still throws the link's sentence.
    int OpenInput(const std::string& path, UniqueDescriptor& file) const;
    // The mesh of that file, read as Geometry::Mesh reads it by its path and failing as that read
    // fails (ReadHeldMesh): a file that cannot be opened, or whose folder is not there, fails
    // "Cannot read mesh from file <path>.". A link on the way or in its place is named.
    Geometry::Mesh ReadInputMesh(const std::string& path) const;
    // The size of that file, reached the same way. Throws "Cannot read from <path>: <cause>.".
    std::uint64_t InputSize(const std::string& path) const;
    // Whether that file is there, reached the same way: a missing file, or one whose folder is not
    // there, is not; a link on the way or in its place throws the link's sentence, and a named pipe,
    // a socket or a device OpenInput's sentence for it, for a task that took it for missing would go
    // on without the file in silence.
    bool HasInput(const std::string& path) const;
    // Reaches and holds the folders of the files that the task is to read, so that a link on the
    // way, or in a file's place, fails the task before it changes anything. A missing folder is
    // left for the reading to name.
    void ReachInputs(const std::vector<std::string>& paths) const;

private:
    struct Held;
    // InputFolder, 0 or the error number that stopped it; a link on the way or in the file's
    // place throws.
    int ReachInput(const std::string& path, std::string& name, FileSystem::FolderHandle& folder) const;
    // Throws the link's sentence when the entry of that name in the folder is a symbolic link.
    void RefuseLinkedFile(const FileSystem::FolderHandle& folder, const std::string& name,
                          const std::string& path) const;
    // The walk's sentence for what stopped it at the path.
    [[noreturn]] void Refuse(const std::string& path, const FileSystem::WalkStop& stop) const;

    std::string m_root;
    std::string m_path;
    // Shared, so that copies of a task's object work in the one folder held.
    std::shared_ptr<Held> m_held;
};

// The last part of the path: the name of its entry in the folder that holds it.
std::string EntryName(const std::string& path);

// The text with every path that starts with a folder's held form (its path through a descriptor,
// handed to libraries that take paths) starting with the folder's own path instead, so that a
// message names the workspace path; "/proc/self/fd/1" is no start of "/proc/self/fd/12".
std::string WithPathsShown(std::string text, const std::string& held, const std::string& path);
// Runs a step that reaches a folder by its held form, such as a library that takes paths; what it
// throws names the folder by its own path instead.
void ShowingPaths(const std::function<void()>& step, const std::string& held, const std::string& path);

} // namespace Kor::Sorn
