/*
 * Looks folders up by full path and keeps what each walk ended in, a held handle or a stop, in one
 * map keyed by the path string. Folder fills the map by recursion towards the root. Made drops a
 * remembered ENOENT, creates the folder and looks it up again; the other lookups build on Folder.
 * Since stops are remembered too, a folder created by other means stays missing here until Forget
 * is called for it. Returned pointers belong to the map.
 */
#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Kor/Core/Exception.h"

namespace Kor::Sorn {

using FileSystem::FolderHandle;
using FileSystem::WalkStop;

namespace {

// With root /w, the path /w/a is below, while /w, /w/ and /wx are not.
bool Below(const std::string& root, const std::string& path) {
    return !root.empty() && path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
           path[root.size()] == '/';
}

} // namespace

std::string MeetingFolder(const std::string& a, const std::string& b) {
    std::size_t same = 0;
    while (same < a.size() && same < b.size() && a[same] == b[same]) {
        ++same;
    }
    // Both go on below the common part only when it ends at a whole part of each.
    const auto endsPart = [same](const std::string& path) { return same == path.size() || path[same] == '/'; };
    // For /w/a and /w/a/b the common part /w/a ends one path and meets a slash in the other, so it
    // is the answer.
    if (endsPart(a) && endsPart(b)) {
        return a.substr(0, same);
    }
    // Otherwise the common part is cut back to its last slash: /w/ab and /w/ac share /w/a, which
    // gives /w. With nothing in common, same - 1 would wrap around.
    const std::size_t slash = same == 0 ? std::string::npos : a.rfind('/', same - 1);
    return slash == std::string::npos ? std::string() : slash == 0 ? std::string("/") : a.substr(0, slash);
}

const FolderHandle& MadeFolder(RecordFolders& folders, const std::string& path) {
    WalkStop stop;
    bool made = false;
    const FolderHandle* folder = folders.Made(path, stop, made);
    if (folder == nullptr) {
        KOR_THROW(CannotUse(path, stop));
    }
    return *folder;
}

RecordFolders::RecordFolders(std::string root) : m_root(std::move(root)) {
    if (!m_root.empty()) {
        // A failure is not thrown here but kept, and Folder hands it out for the root and each
        // path below it.
        m_start = std::make_unique<FolderHandle>(FolderHandle::Open(m_root, m_startStop.error));
        m_startStop.path = m_root;
    }
}

const FolderHandle* RecordFolders::Folder(const std::string& path, WalkStop& stop) {
    const auto found = m_reached.find(path);
    if (found != m_reached.end()) {
        stop = found->second.stop;
        return found->second.folder.get();
    }
    Reached reached;
    if (!m_root.empty() && path == m_root) {
        reached.stop = m_startStop;
        if (m_startStop.error == 0) {
            // The map gets a handle of its own, so Forget can drop the root's entry while m_start
            // stays for the next lookup.
            reached.folder = std::make_unique<FolderHandle>(m_start->Again(reached.stop.error));
        }
    } else {
        const auto slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        std::unique_ptr<FolderHandle> outside;
        const FolderHandle* up = nullptr;
        if (Below(m_root, path)) {
            // For /w/a/b under root /w this asks for /w/a, which asks for /w. A stop met higher up
            // is remembered for each path on the way back down.
            up = Folder(parent, reached.stop);
        } else {
            // Only the last part of a path outside the root is the record's own to refuse.
            outside = std::make_unique<FolderHandle>(FolderHandle::Open(parent, reached.stop.error));
            reached.stop.path = parent;
            up = reached.stop.error == 0 ? outside.get() : nullptr;
        }
        if (up != nullptr) {
            // A trailing slash gives an empty name, and ".." would lead out of the folder held.
            if (name.empty() || name == "." || name == "..") {
                reached.stop = {EINVAL, path};
            } else {
                auto child = std::make_unique<FolderHandle>(up->Child(name, reached.stop.error));
                reached.stop.path = reached.stop.error == 0 ? std::string() : path;
                if (reached.stop.error == 0) {
                    reached.folder = std::move(child);
                }
            }
        }
    }
    // A null folder never goes out with error 0, as callers read the cause from the stop.
    if (!reached.folder && reached.stop.error == 0) {
        reached.stop.error = ENOENT;
    }
    stop = reached.stop;
    // Inserting into the map moves no other entry, so pointers given out earlier stay valid.
    return m_reached.emplace(path, std::move(reached)).first->second.folder.get();
}

const FolderHandle* RecordFolders::Made(const std::string& path, WalkStop& stop, bool& made) {
    made = false;
    const FolderHandle* folder = Folder(path, stop);
    if (folder != nullptr || stop.error != ENOENT) {
        return folder;
    }
    // Without this the lookup after the creation would answer with the remembered ENOENT.
    Forget(path);
    if (!Below(m_root, path)) {
        // The way to a folder outside the root is the caller's to choose, links and all.
        std::error_code error;
        made = std::filesystem::create_directories(path, error);
        if (error) {
            stop = {error.value(), path};
            return nullptr;
        }
        return Folder(path, stop);
    }
    const auto slash = path.rfind('/');
    bool parentMade = false;
    const FolderHandle* parent = Made(path.substr(0, slash), stop, parentMade);
    if (parent == nullptr) {
        return nullptr;
    }
    const int error = parent->MakeFolder(path.substr(slash + 1));
    // EEXIST means that something took the name since the lookup; the lookup below then tells
    // whether it is a usable folder, and made stays false.
    if (error != 0 && error != EEXIST) {
        stop = {error, path};
        return nullptr;
    }
    made = error == 0;
    return Folder(path, stop);
}

void RecordFolders::Forget(const std::string& path) {
    for (auto reached = m_reached.lower_bound(path); reached != m_reached.end();) {
        const std::string& key = reached->first;
        const bool below =
            key.size() > path.size() && key.compare(0, path.size(), path) == 0 && key[path.size()] == '/';
        if (key == path || below) {
            reached = m_reached.erase(reached);
        } else if (key.compare(0, path.size(), path) == 0) {
            // Keys that merely begin with the path can sort between it and what lies below it:
            // /w/a-b comes before /w/a/c, so the loop must pass over it and not end.
            ++reached;
        } else {
            break;
        }
    }
}

// Only the holding folder is opened; the entry itself may be missing or a link.
RecordFolders::Entry RecordFolders::EntryOf(const std::string& path) {
    Entry entry;
    const auto slash = path.rfind('/');
    entry.name = slash == std::string::npos ? path : path.substr(slash + 1);
    entry.folder = Folder(slash == std::string::npos ? "." : path.substr(0, slash), entry.stop);
    return entry;
}

const FolderHandle* RecordFolders::RecordFolder(const std::string& path, const std::string& what) {
    WalkStop stop;
    const FolderHandle* folder = Folder(path, stop);
    if (folder != nullptr || stop.error == ENOENT || stop.error == ENOTDIR) {
        return folder;
    }
    KOR_THROW("Cannot read " + what + " in " + path + ": " + StopCause(stop) + ".");
}

std::vector<std::string> RecordFolders::Names(const std::string& path, const std::string& what) {
    std::vector<std::string> names;
    const FolderHandle* folder = RecordFolder(path, what);
    if (folder == nullptr) {
        return names;
    }
    // A failed listing throws, so it is never mistaken for an empty folder.
    if (const int error = folder->Names(names)) {
        KOR_THROW("Cannot read " + what + " in " + path + ": " + std::strerror(error) + ".");
    }
    return names;
}

} // namespace Kor::Sorn
