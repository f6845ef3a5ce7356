#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"

namespace Kor::Sorn {

// The folders that a record's steps act in, reached from the workspace root without following a
// symbolic link. A link on the way may lead anywhere, to a folder of the user's or of another
// workspace: what lies there is no file of this workspace, to be read, put back, set aside or
// deleted, and a record that may lie behind it cannot be told from none. So the root is opened
// once, each folder below it through the one before it and never through a link, and each is
// held: every later step names an entry of a folder opened so (FileSystem::FolderHandle), and a
// link swapped in on the way meanwhile is never followed. The root itself is the user's choice and
// may be reached through links.
class RecordFolders {
public:
    explicit RecordFolders(std::string root);
    RecordFolders(const RecordFolders&) = delete;
    RecordFolders& operator=(const RecordFolders&) = delete;

    const std::string& Root() const { return m_root; }

    // The folder at the full path, the root or below it; a path that does not lie below the root is
    // opened through its parent as it stands, only its last part not followed. None, with the stop,
    // when the walk stopped: ELOOP at a symbolic link, ENOENT at a missing part, ENOTDIR at
    // something else than a folder. Each folder is opened once and held, and so is a stop.
    const FileSystem::FolderHandle* Folder(const std::string& path, FileSystem::WalkStop& stop);

    // The same, the folder made through the folder that holds it when it is missing, and so each
    // missing folder below the root on the way, each with the mode that FileSystem::MakeFolderAt
    // gives. Made tells whether the folder itself was made here.
    const FileSystem::FolderHandle* Made(const std::string& path, FileSystem::WalkStop& stop, bool& made);
    // Lets go of the folder at the full path and of those below it, or of the stops met there: the
    // next step opens them afresh. Pointers given for them before are no longer valid.
    void Forget(const std::string& path);

    // The folder that holds the entry at the full path, with the entry's name.
    struct Entry {
        const FileSystem::FolderHandle* folder = nullptr;
        std::string name;
        // Why the folder was not reached, when it was not.
        FileSystem::WalkStop stop;
    };
    Entry EntryOf(const std::string& path);

    // The folder at the path as the folder of a record's names: none when it, or a folder on the
    // way, is missing or is something else than a folder, as nothing can lie in it then. Throws
    // with a sentence that begins "Cannot read <what> in <path>: " and names the link when one lies
    // on the way, or gives the cause when a folder cannot be opened.
    const FileSystem::FolderHandle* RecordFolder(const std::string& path, const std::string& what);
    // The names in that folder; none when it is not there.
    std::vector<std::string> Names(const std::string& path, const std::string& what);

private:
    struct Reached {
        std::unique_ptr<FileSystem::FolderHandle> folder;
        FileSystem::WalkStop stop;
    };

    std::string m_root;
    std::unique_ptr<FileSystem::FolderHandle> m_start;
    FileSystem::WalkStop m_startStop;
    std::map<std::string, Reached> m_reached;
};

// The folder where the two paths meet: the longest path that both lie below, or "" for none. For
// two folders of a workspace that are not one below the other, its root, from which a step that
// involves both reaches them.
std::string MeetingFolder(const std::string& a, const std::string& b);

// The folder at the path, made when missing (RecordFolders::Made), or "Cannot use <path>:
// <cause>." thrown, the cause as StopCause gives it.
const FileSystem::FolderHandle& MadeFolder(RecordFolders& folders, const std::string& path);

} // namespace Kor::Sorn
