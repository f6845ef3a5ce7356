#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Sorn/Workspace/HeldImage.h"
#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"

namespace Kor::Sorn {

// The two folders of a scan on disk: the temporary one that its captures are stored in, and the
// project's scans folder that they are moved into once processed. Both lie in the workspace;
// each is reached from its root (or, for folders of no workspace's layout, from the folder where
// their paths meet) through folders
// alone and never through a symbolic link (RecordFolders), and held, so that another process that
// swaps a folder on the way for a link to a folder of the user's leads no emptying, write, move or
// deletion out of the workspace: the captures' folders are held from their making to the move. A
// link met fails the step with "Cannot use <path>: <link> is a symbolic link, which is never
// followed.", and nothing behind it is touched.
class ScanFolders {
public:
    ScanFolders(const std::string& scans, const std::string& temporary);
    // The folder that the folders are reached from: the workspace root for a workspace's layout.
    const std::string& Root() const { return m_folders.Root(); }

    // Makes the temporary folder when missing and deletes everything in it; then makes the
    // capture's folder there with the folders below it that are named, and holds them.
    void EmptyTemporary();
    void MakeCapture(const std::string& capture, bool textures);
    // The folders of a capture made here, held since: its own, its pattern images' and its
    // textures' (none when the scan takes no textures).
    const FileSystem::FolderHandle& Capture(const std::string& capture) const;
    const std::shared_ptr<const FileSystem::FolderHandle>& Images(const std::string& capture) const;
    const std::shared_ptr<const FileSystem::FolderHandle>& Textures(const std::string& capture) const;

    // The largest number among the names in the scans folder that are the prefix and a number,
    // listed through the folder reached from the root (MaximumNameIndex): whatever carries such a
    // name counts, a link as well, and nothing is followed; 0 when there is none or no scans
    // folder yet.
    std::int32_t HighestScan(const std::string& prefix);
    // Throws the message when the scans folder holds the capture's name already: a scan that
    // appeared since the captures were numbered belongs to someone else.
    void RequireNoScan(const std::string& capture, const std::string& message);
    // Moves the capture's folder held into the scans folder, made when missing, without replacing
    // anything there, then deletes its pattern images. A folder that is not the capture's own once
    // moved (a link swapped in for it) is moved back, and the move fails.
    void MoveIn(const std::string& capture);

private:
    struct CaptureFolders {
        std::shared_ptr<const FileSystem::FolderHandle> folder;
        std::shared_ptr<const FileSystem::FolderHandle> images;
        std::shared_ptr<const FileSystem::FolderHandle> textures;
    };

    const FileSystem::FolderHandle& Reach(const std::string& path, bool make);
    const CaptureFolders& Held(const std::string& capture) const;

    std::string m_scans;
    std::string m_temporary;
    RecordFolders m_folders;
    std::map<std::string, CaptureFolders> m_captures;
};

} // namespace Kor::Sorn
