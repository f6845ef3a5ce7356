#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"

namespace Kor::Sorn {

class Workspace;

// The folders of the project that a connection has open, held from its opening to its closing.
//
// A step by path looks up every folder on the way again. Another process that swaps a folder of
// the workspace for a symbolic link between two steps of an edit (the project's folder, its Scans
// folder, its temporary folder) would lead the later step wherever the link points: to a folder
// of the user's, whose files the edit would then read, overwrite or delete. So the project's
// folders are opened once each, from the workspace root through folders alone and never through a
// link (RecordFolders), and held: every step of an edit, an undo or redo and a close names an
// entry of one of them. A link swapped in on the way later is not followed, and the steps go on in
// the folders that were opened, wherever those lie now. A link met where a folder is first opened
// fails the step with a sentence that names it, and is looked for again at the next step.
//
// The change directory (Workspace::ProjectChangeDirectory), which holds the undo files, temporary
// files and the record of a change under way, is made through its parent when a change first
// needs it, held from then on, and let go when the project's temporary files are deleted.
class ProjectFolders {
public:
    ProjectFolders(const Workspace& workspace, std::int32_t project, std::string changeDirectory);
    ProjectFolders(const ProjectFolders&) = delete;
    ProjectFolders& operator=(const ProjectFolders&) = delete;

    std::int32_t ProjectIndex() const { return m_project; }
    const std::string& ChangeDirectory() const { return m_changeDirectory; }

    // Projects/Project-<n>, its Scans folder and the folder of a scan there. Each throws "Cannot
    // use <path>: <cause>." when the folder cannot be reached, naming the link on the way.
    const FileSystem::FolderHandle& ProjectFolder();
    const FileSystem::FolderHandle& Scans();
    const FileSystem::FolderHandle& Scan(std::int32_t scan);
    // The Scans folder, made when missing, and the first index above every name of a scan there,
    // whatever carries it (MaximumNameIndex): a new scan's, whose folder is made through it.
    const FileSystem::FolderHandle& MadeScans();
    std::int32_t NextScan();
    // The change directory, made when missing.
    const FileSystem::FolderHandle& Changes();
    // The same as a handle that the undo files' owners keep, so that they delete those files in
    // the folder that they were written to.
    std::shared_ptr<const FileSystem::FolderHandle> SharedChanges();
    // A second handle of a folder held, for steps that outlive a step of this (a rollback's).
    static std::shared_ptr<const FileSystem::FolderHandle> Shared(const FileSystem::FolderHandle& folder);
    // The folder at a path of the workspace, reached and held the same way; made when missing with
    // made set.
    const FileSystem::FolderHandle& Folder(const std::string& path);
    // The same without a sentence: none, with where and why the walk stopped, when the folder
    // cannot be reached; it is looked for again at the next step.
    const FileSystem::FolderHandle* Reach(const std::string& path, FileSystem::WalkStop& stop);
    const FileSystem::FolderHandle& MadeFolder(const std::string& path);

    // Every folder held, by its path: the record of a change names its files by their paths, and
    // takes each one's folder from here.
    RecordFolders& Held() { return m_folders; }

    // Whether the project's folder is gone from the workspace: nothing stands at its name in the
    // projects' folder, or the folder held was deleted and nothing but a link took its name.
    // Nothing behind a link is looked at.
    bool ProjectRemoved();

    // Lets go of the change directory once it is deleted, and of the folders below it.
    void ForgetChanges();
    // Deletes the folder at the path (the project's temporary or change directory) with all it
    // holds, through the folder held (Workspace::RemoveChangeDirectory), reached from the root
    // without following a link when it is not held yet, and lets go of it.
    void DeleteFolder(const std::string& path);

private:
    // Lets go of the folders on the way to the path that were deleted while held, so that the next
    // step looks for them afresh: a step in a deleted folder would change nothing that stays.
    void ForgetDeleted(const std::string& path);
    // The folder, or none when the walk stopped, which is let go of so that the next step looks
    // again.
    const FileSystem::FolderHandle* Reached(const FileSystem::FolderHandle* folder, const std::string& path,
                                            const FileSystem::WalkStop& stop);
    // The folder, or the sentence for the stop.
    static const FileSystem::FolderHandle& Required(const FileSystem::FolderHandle* folder, const std::string& path,
                                                    const FileSystem::WalkStop& stop);

    const Workspace& m_workspace;
    std::int32_t m_project;
    std::string m_changeDirectory;
    RecordFolders m_folders;
    std::shared_ptr<const FileSystem::FolderHandle> m_sharedChanges;
};

// The last part of a path: the name of its entry in the folder that holds it.
std::string LastPart(const std::string& path);

} // namespace Kor::Sorn
