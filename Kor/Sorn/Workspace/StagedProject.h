#pragma once

#include <cstdint>
#include <string>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "Kor/Sorn/Workspace/Workspace.h"

namespace Kor::Sorn {

// The directory of a new project made from many files (a copy, an unpacked archive). It is filled
// where neither the project listing nor the numbering looks (Workspace::AsidePath) and moved into
// the projects in one rename, so that a crash leaves the project whole or absent; start-up deletes
// what an unfinished one left. Unless placed, the directory is deleted when the object goes.
class StagedProject {
public:
    // The start of the names of staged directories.
    static const std::string& NamePrefix();

    // Makes a fresh, empty staged directory. Throws when the projects directory, or the way to
    // the staged directory, is a link.
    explicit StagedProject(const Workspace& workspace);
    ~StagedProject();
    StagedProject(const StagedProject&) = delete;
    StagedProject& operator=(const StagedProject&) = delete;

    // Where the project's files go, the project file aside: Place writes that.
    const std::string& Path() const { return m_path; }
    // The same folder held open, for writers that no link swapped in on the way may lead out.
    const FileSystem::FolderHandle& Folder() const { return m_folder; }

    // Flushes the staged files to the disk, writes the project file under the next free number
    // (Workspace::NewProjectIndex) and renames the directory into the projects as that
    // "Project-<n>". An existing project is never replaced: when another one took the number in
    // the meantime, the next number is tried. Sets project.index and returns it. A rename that
    // the system refuses throws "<refusal> <target>: <cause>." and leaves the directory staged.
    std::int32_t Place(Project& project, const std::string& refusal);

private:
    // Throws "<failure>: <path> is a symbolic link, which is never followed." (or another entry)
    // when what the rename moved into the projects as the name is not the folder that was filled,
    // which then goes back: a link swapped in the staged folder's place becomes no project.
    void RequirePlacedFolder(const FileSystem::FolderHandle& projects, const std::string& name,
                             const std::string& failure) const;

    const Workspace& m_workspace;
    // The folder that holds the staged one, reached from the root without a link, and its name
    // there: the staged folder is made, deleted and moved into the projects through it.
    FileSystem::FolderHandle m_holder;
    std::string m_name;
    FileSystem::FolderHandle m_folder;
    std::string m_path;
    bool m_placed = false;
};

} // namespace Kor::Sorn
