#pragma once

#include <string>
#include <vector>

namespace Kor::Sorn {

// The record of a change of a project's files while it is under way, so that a change cut off by
// a crash, or by a failure that could not be taken back, can be put back whole.
//
// Before the change touches anything, every file that it may replace, exchange, move or delete
// gets a second name (a hard link) in the record's folder, and every name that it may make where
// nobody would clear it gets a marker there. Links are directory entries only: they need no data
// space, and file systems that journal their metadata keep them in the order they were made, so
// the record stands before the first change does, and no file that the change replaces is gone
// while the record holds a name of it. Putting back gives every recorded name its first file
// again and removes every marked name, whatever happened in between and in any order; it needs
// renames and removals only, and a put-back that is itself cut off can simply run again. The
// change stands once Commit has renamed the folder away, in one step.
//
// On a file system without hard links, a recorded file is copied into the folder instead, which
// takes time and space there. The folder ("Change" in the given directory) must lie on the file
// system of every file that it records. It is kept empty between changes, so that a later change
// needs no space to start. Paths are recorded relative to the workspace root, so that a record
// reads the same however the root is spelt the next time.

// Where the files of a change lie: the workspace root, and the folders below it (full paths) that
// the change is confined to. A record names files inside them alone, and putting back reaches no
// file outside them, whatever names another program, or an archive, put into a record's folder.
struct ChangeScope {
    std::string root;
    std::vector<std::string> folders;
};

class ChangeJournal {
public:
    // Starts a record in the directory, made when missing. A record left there by an earlier
    // change is put back first; one that cannot be put back refuses the new change.
    ChangeJournal(ChangeScope scope, std::string directory);
    // A record that was not committed is put back, and its folder is left as it was found; when
    // that fails it is logged and the record stays, for the next change, opening or
    // start-up to put back.
    ~ChangeJournal();
    ChangeJournal(const ChangeJournal&) = delete;
    ChangeJournal& operator=(const ChangeJournal&) = delete;

    // Records the file at the path, or that there is none, before the change touches the path.
    // A path recorded again keeps its first record. Throws, with nothing recorded for the path,
    // when the record cannot be made.
    void Record(const std::string& path);
    // The change stands: the record goes in one step, and the folder is emptied for the next.
    void Commit();
    // Gives every recorded path its first file back now and closes the record; true when one of
    // them did not hold it. Throws, with the record left, when a path cannot get its file back.
    bool PutBack();

    // Puts back the record left in the directory, if any: true when there was one. Throws with
    // the cause when a recorded path cannot get its file back; what was put back stays so.
    static bool PutBackLeft(const ChangeScope& scope, const std::string& directory);
    // Whether a record that is not put back lies in the directory.
    static bool Left(const std::string& directory);

private:
    ChangeScope m_scope;
    std::string m_directory;
    // The names of the record's entries.
    std::vector<std::string> m_entries;
    bool m_open = false;
    // How the record's folder came to be, so that a change that fails leaves it as it was.
    enum class Origin { Existing, Made, Reused } m_origin = Origin::Existing;
};

} // namespace Kor::Sorn
