#pragma once

#include <functional>
#include <string>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Core/Json.h"
#include "Kor/Sorn/Workspace/Workspace.h"

namespace Kor::Sorn {

// How a document that cannot be used is named in the warning: "The <what> in <path> cannot be
// <verb> (<failure>); the file is kept as <kept> and the default <defaults> are used.".
struct UnusableDocument {
    const char* what;
    const char* verb;
    const char* defaults;
};

// A JSON document of the user's that the workspace keeps in a folder of its own (the scanner's
// settings in Settings, the calibration cards in Calibration): read, kept aside when it cannot be
// used and replaced whole, every step in the one folder held open.
//
// Steps by path look the folders up again each time, so a folder that another process swaps for a
// symbolic link between the read and the write, or between the read and the renaming aside, would
// lead them into a folder of the user's: the user's file renamed away and another written in its
// place. Here the folder is reached from the workspace root through folders alone, never through a
// link, and held; every step names an entry of it, and no link in the file's own place is
// followed. A link on the way or in the file's place is refused with "Cannot use <path>: <link> is a
// symbolic link, which is never followed.", and nothing behind it is read or written.
class HeldDocument {
public:
    // The document of that name in the folder held (a second handle of it is kept).
    HeldDocument(const FileSystem::FolderHandle& folder, const std::string& name);
    // The document at the path, its folder opened as the path names it, links on the way followed
    // as the caller's own choice (for files of no workspace); the file's own place is not followed.
    explicit HeldDocument(const std::string& path);
    // The document at the path below the workspace root. A walk to its folder that stops is kept
    // for the steps to word.
    HeldDocument(const Workspace& workspace, const std::string& path);

    const std::string& Path() const { return m_path; }
    const std::string& Name() const { return m_name; }

    // Replaces the file whole through a temporary file in the folder (flushed, then renamed over
    // it, deleted through the folder when anything fails). Throws the link sentence for a link on
    // the way or in the file's place, "Cannot create a file in <folder>: <cause>." when the folder
    // (or one on the way) is missing, "Cannot use <path>: <cause>." when it cannot be reached
    // otherwise, and the writer's sentences, among them the one of a file that ReadUsable could
    // not keep aside and that still cannot be (see AtomicFile::Commit), which is not replaced.
    void Write(const json& document, int indent) const;

    // Reads the document and hands it to use, which converts it and throws when it cannot. True
    // when it was used; false when there is none, or when it cannot be read or used: then the file
    // is renamed in its folder to the kept name, or the first free <kept name>-<n> when that is
    // taken (never over a copy kept before, see KeepAside), so that the next save cannot overwrite
    // what the user had, and a warning names where it is kept, or an error when it cannot be
    // renamed: then no save replaces it before it is kept aside. A link on the way or in the
    // file's place is no file of the workspace: it is left as it is, and the warning names it.
    // Never throws.
    bool ReadUsable(const std::string& keptName, const UnusableDocument& words,
                    const std::function<void(const json&)>& use) const;
    // Reads the document, for a file that the caller cannot do without: false when there is none
    // (nor a folder to hold one). Throws the link sentence for a link on the way or in the file's
    // place before anything behind it is opened, "Cannot read <path>: it is a named pipe, not a
    // file." (a socket, a device, a folder alike) before anything opens what is no file, "Cannot
    // read <path>: <cause>." when it cannot be opened, and ReadJson's errors; nothing is renamed.
    bool Read(json& document) const;

private:
    [[noreturn]] void Refuse() const;
    // Renames the file in the same folder to the kept name or the first free one after it, which
    // taken then holds: 0 or the error number.
    int KeepAside(const std::string& keptName, std::string& taken) const;
    // The file opened for reading: 0, ENOENT when there is none (nor a folder to hold one), ELOOP
    // with the link for a link on the way or in the file's place, or the error number. Throws
    // NotAFile's sentence for what is no file, which is not opened.
    int Open(UniqueDescriptor& file, std::string& link) const;
    // What reading the document found: the document, none (nor a folder to hold one), or a link on
    // the way or in the file's place, which is not followed: refusal is then its sentence. Throws
    // "Cannot read <path>: <cause>." when the file cannot be opened, and ReadJson's errors.
    enum class Found { Document, None, Link };
    Found ReadFound(json& document, std::string& refusal) const;

    FileSystem::FolderHandle m_folder;
    FileSystem::WalkStop m_stop;
    std::string m_name;
    std::string m_path;
};

} // namespace Kor::Sorn
