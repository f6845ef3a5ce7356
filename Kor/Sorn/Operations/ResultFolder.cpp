/*
 * Keeps a task's result folder open from one step to the next and resolves file names against that
 * open folder instead of looking its path up again. Steps on results start from Existing, which
 * yields no folder while there is none, and Made builds on it to create the folder. Files
 * elsewhere go through ReachInput, which gives the input methods a folder handle and the file's
 * name in it. Both ways work on the Held state, which copies of an object share. A link met on the
 * way or in a file's place ends in Refuse, while other failures become a thrown sentence, an error
 * number or a plain "not there", depending on the method.
 */
#include "Kor/Sorn/Operations/ResultFolder.h"

#include <cctype>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Sorn/Workspace/HeldMesh.h"
#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"

namespace Kor::Sorn {

using FileSystem::FolderHandle;
using FileSystem::WalkStop;

namespace {

// Never waiting: a named pipe swapped in after it was examined is opened at once, for the reader to
// refuse.
constexpr int resultReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// Takes an errno value, which the generic category turns into the cause named in the message.
[[noreturn]] void CannotReadResult(const std::string& path, int error) {
    FileSystem::ThrowStepError("read from", path, std::error_code(error, std::generic_category()));
}

} // namespace

// The root form walks from the root and keeps every folder it reached; the other holds the one
// folder that it opened by its path.
struct ResultFolder::Held {
    // An empty root leaves the pointer null, and that null is what the methods test to tell the
    // form without a root from the other.
    explicit Held(const std::string& root) : folders(root.empty() ? nullptr : std::make_unique<RecordFolders>(root)) {}

    std::unique_ptr<RecordFolders> folders;
    // Stays closed until Existing first manages to open it.
    FolderHandle byPath;
};

// An empty path becomes ".", so that PathOf("a") gives "./a" and not "/a", which would lie in the
// root of the file system.
ResultFolder::ResultFolder(std::string path)
    : m_path(path.empty() ? "." : std::move(path)), m_held(std::make_shared<Held>("")) {}

// Held is built from m_root because the parameter has been moved from by then; this relies on
// m_root being declared before m_held.
ResultFolder::ResultFolder(std::string root, std::string path)
    : m_root(std::move(root)), m_path(std::move(path)), m_held(std::make_shared<Held>(m_root)) {}

// What the walk remembers is dropped before the throw, so that a later step, also one of a copy
// sharing the state, looks at the path afresh.
void ResultFolder::Refuse(const std::string& path, const WalkStop& stop) const {
    if (m_held->folders) {
        m_held->folders->Forget(stop.path.empty() ? path : stop.path);
        m_held->folders->Forget(path);
    }
    KOR_THROW(CannotUse(path, stop));
}

// The pointer leads into the shared state, so the caller neither owns nor frees it.
const FolderHandle* ResultFolder::Existing() const {
    if (!m_held->folders) {
        if (!m_held->byPath.IsOpen()) {
            int error = 0;
            auto folder = FolderHandle::Open(m_path, error);
            // Stored only on success: a failed try leaves the handle closed, reads as "no folder",
            // and the next call tries again.
            if (error == 0) {
                m_held->byPath = std::move(folder);
            }
        }
        return m_held->byPath.IsOpen() ? &m_held->byPath : nullptr;
    }
    WalkStop stop;
    const FolderHandle* folder = m_held->folders->Folder(m_path, stop);
    if (folder != nullptr) {
        return folder;
    }
    if (stop.error == ENOENT) {
        // Looked for again at the next step, which may come after the folder was made.
        m_held->folders->Forget(m_path);
        return nullptr;
    }
    // Only ENOENT counts as a folder not yet there. Another stop, such as a link or a file
    // standing in the way, must not look like an empty result folder, so it throws.
    Refuse(m_path, stop);
}

const FolderHandle& ResultFolder::Made() const {
    if (const FolderHandle* folder = Existing()) {
        return *folder;
    }
    if (!m_held->folders) {
        FileSystem::CreateDirectories(m_path);
        // Asked a second time to open and hold the folder just created.
        if (const FolderHandle* folder = Existing()) {
            return *folder;
        }
        // Existing hands on no error number, so a folder that cannot be opened right after its
        // creation is reported as missing.
        FileSystem::ThrowStepError("create directory", m_path, std::error_code(ENOENT, std::generic_category()));
    }
    WalkStop stop;
    bool made = false;
    const FolderHandle* folder = m_held->folders->Made(m_path, stop, made);
    if (folder != nullptr) {
        return *folder;
    }
    // Something other than a folder stands on the way, so the walk's sentence names it; other
    // causes, such as EACCES, are worded as a failed creation.
    if (stop.error == ELOOP || stop.error == ENOTDIR) {
        Refuse(m_path, stop);
    }
    m_held->folders->Forget(m_path);
    FileSystem::ThrowStepError("create directory", stop.path.empty() ? m_path : stop.path,
                               std::error_code(stop.error, std::generic_category()));
}

bool ResultFolder::HasFile(const std::string& name) const {
    const FolderHandle* folder = Existing();
    struct stat status {};
    // The order matters: the mode is read only once the folder exists and Status has filled the
    // structure.
    return folder != nullptr && folder->Status(name, status) == 0 && S_ISREG(status.st_mode);
}

bool ResultFolder::HasEntry(const std::string& name) const {
    const FolderHandle* folder = Existing();
    struct stat status {};
    return folder != nullptr && folder->Status(name, status) == 0;
}

std::uint64_t ResultFolder::FileSize(const std::string& name) const {
    struct stat status {};
    const FolderHandle* folder = Existing();
    // A missing folder is given the error of a missing file, so the caller meets one kind of
    // failure for both.
    const int error = folder == nullptr ? ENOENT : folder->Status(name, status);
    if (error != 0) {
        FileSystem::ThrowStepError("read from", PathOf(name), std::error_code(error, std::generic_category()));
    }
    return static_cast<std::uint64_t>(status.st_size);
}

UniqueDescriptor ResultFolder::OpenFile(const std::string& name) const {
    const FolderHandle* folder = Existing();
    UniqueDescriptor file;
    if (folder != nullptr) {
        // Examined by name before the opening, since merely opening a device can act on it; the
        // non-blocking flag covers a change between the two steps.
        FileSystem::RefuseSpecialToReadFrom(*folder, name);
    }
    const int error = folder == nullptr ? ENOENT : folder->OpenFile(name, resultReadFlags, file);
    if (error == ELOOP) {
        // The link is the file itself here, so the stop carries the same path as the request.
        Refuse(PathOf(name), {ELOOP, PathOf(name)});
    }
    if (error != 0) {
        CannotReadResult(PathOf(name), error);
    }
    return file;
}

void ResultFolder::Remove(const std::string& name) const {
    // Existing rather than Made: a removal never creates the folder just to find nothing in it.
    if (const FolderHandle* folder = Existing()) {
        RemoveTree(*folder, name);
    }
}

// Splits the path at its last slash: "Scans/a.ply" gives the folder "Scans" and the name "a.ply",
// and a bare "a.ply" without a root gives the folder ".". The name is set even when an error is
// returned.
int ResultFolder::ReachInput(const std::string& path, std::string& name, FolderHandle& folder) const {
    const std::size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    int error = 0;
    if (!m_held->folders) {
        folder = FolderHandle::Open(slash == std::string::npos ? "." : path.substr(0, slash), error);
        // Runs before the error is looked at, which is fine for a folder that failed to open, as
        // the check passes over a closed handle.
        RefuseLinkedFile(folder, name, path);
        return error;
    }
    // The names come from files that other programs may have written (a merge's settings): a file
    // of the user's is nothing that a task of the workspace reads.
    if (path.compare(0, m_root.size() + 1, m_root + "/") != 0) {
        // The slash compared after the root makes the match end at a folder boundary: with the
        // root "/work", "/work/a" passes and "/work2/a" is refused.
        KOR_THROW("Cannot read from " + path + ": it is not in the workspace.");
    }
    const auto entry = m_held->folders->EntryOf(path);
    if (entry.folder == nullptr) {
        // Only a link throws here; other stops go back as numbers, which lets HasInput answer
        // false for a missing folder.
        if (entry.stop.error == ELOOP) {
            Refuse(path, entry.stop);
        }
        return entry.stop.error;
    }
    // The caller gets a handle of its own, while the held one stays with the shared state.
    folder = entry.folder->Again(error);
    RefuseLinkedFile(folder, name, path);
    return error;
}

void ResultFolder::RefuseLinkedFile(const FolderHandle& folder, const std::string& name,
                                    const std::string& path) const {
    struct stat status {};
    // A closed folder or a failed Status passes in silence, leaving the step that follows to
    // report its own error.
    if (folder.IsOpen() && folder.Status(name, status) == 0 && S_ISLNK(status.st_mode)) {
        Refuse(path, {ELOOP, path});
    }
}

FolderHandle ResultFolder::InputFolder(const std::string& path, std::string& name) const {
    FolderHandle folder;
    if (const int error = ReachInput(path, name, folder)) {
        CannotReadResult(path, error);
    }
    return folder;
}

Geometry::Mesh ResultFolder::ReadInputMesh(const std::string& path) const {
    std::string name;
    FolderHandle folder;
    if (const int error = ReachInput(path, name, folder)) {
        // A read by the path would find no file to open there either.
        Geometry::RefuseUnopenedMesh(path, error);
    }
    return ReadHeldMesh(folder, name);
}

int ResultFolder::OpenInput(const std::string& path, UniqueDescriptor& file) const {
    std::string name;
    FolderHandle folder;
    if (const int error = ReachInput(path, name, folder)) {
        return error;
    }
    FileSystem::RefuseSpecialToReadFrom(folder, name);
    const int error = folder.OpenFile(name, resultReadFlags, file);
    // Possible even though ReachInput has looked for a link, as one can be put in the file's place
    // between that look and the opening.
    if (error == ELOOP) {
        Refuse(path, {ELOOP, path});
    }
    return error;
}

UniqueDescriptor ResultFolder::OpenInput(const std::string& path) const {
    UniqueDescriptor file;
    if (const int error = OpenInput(path, file)) {
        CannotReadResult(path, error);
    }
    return file;
}

std::uint64_t ResultFolder::InputSize(const std::string& path) const {
    std::string name;
    const auto folder = InputFolder(path, name);
    struct stat status {};
    if (const int error = folder.Status(name, status)) {
        CannotReadResult(path, error);
    }
    return static_cast<std::uint64_t>(status.st_size);
}

bool ResultFolder::HasInput(const std::string& path) const {
    std::string name;
    FolderHandle folder;
    struct stat status {};
    // Whatever error number comes back counts as "not there"; links have already thrown inside
    // ReachInput.
    if (ReachInput(path, name, folder) != 0 || folder.Status(name, status) != 0) {
        return false;
    }
    if (!FileSystem::SpecialKind(status.st_mode).empty()) {
        KOR_THROW(FileSystem::NotAFileToReadFrom(path, status.st_mode));
    }
    return S_ISREG(status.st_mode);
}

void ResultFolder::ReachInputs(const std::vector<std::string>& paths) const {
    // Without a root no folders are held between reads, so there is nothing to prepare.
    if (!m_held->folders) {
        return;
    }
    for (const auto& path : paths) {
        const auto entry = m_held->folders->EntryOf(path);
        if (entry.folder == nullptr && entry.stop.error == ELOOP) {
            Refuse(path, entry.stop);
        }
        if (entry.folder != nullptr) {
            RefuseLinkedFile(*entry.folder, entry.name, path);
        }
    }
}

std::string EntryName(const std::string& path) {
    // Without a slash, rfind gives npos, and adding 1 wraps it to 0, so the whole path is
    // returned.
    return path.substr(path.rfind('/') + 1);
}

std::string WithPathsShown(std::string text, const std::string& held, const std::string& path) {
    for (auto at = text.find(held); at != std::string::npos; at = text.find(held, at)) {
        const auto end = at + held.size();
        // A digit right after the match means a longer descriptor number, hence another folder.
        // The cast is needed because isdigit is undefined for negative char values.
        if (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
            at = end;
            continue;
        }
        text.replace(at, held.size(), path);
        // Continues behind the inserted path, so a path that itself contains the held form is not
        // replaced again without end.
        at += path.size();
    }
    return text;
}

void ShowingPaths(const std::function<void()>& step, const std::string& held, const std::string& path) {
    try {
        step();
    } catch (const Exception& error) {
        if (error.Message().find(held) == std::string::npos) {
            // Rethrown as it is, which keeps the exception's own type when there is nothing to
            // replace.
            throw;
        }
        // Carries over the file and line of the first throw, so the new message still points to
        // where the step failed.
        throw Exception(WithPathsShown(error.Message(), held, path), error.File(), error.Line());
    } catch (const std::exception& error) {
        if (std::string(error.what()).find(held) == std::string::npos) {
            throw;
        }
        KOR_THROW(WithPathsShown(error.what(), held, path));
    }
}

} // namespace Kor::Sorn
