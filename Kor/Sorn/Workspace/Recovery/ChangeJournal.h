#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Kor/Sorn/Workspace/Recovery/ChangeRecordNames.h"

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
// again and removes every marked name, whatever happened in between; it needs renames and
// removals only, and a put-back that is itself cut off can simply run again. The change stands
// once Commit has removed the record's first entry, in one step; the others go after it.
//
// Files that are exchanged with copies of them, as scans with their undo copies, are named as a
// set once, when the copies are made (NameExchanges). An exchange of the whole set is then
// recorded by one entry that holds, in its name, which file each of them held before: putting
// back exchanges again each pair whose copy holds that file now. So an undo of a smoothing of
// many scans makes and removes one directory entry besides its exchanges, not one per scan.
//
// On a file system without hard links, a recorded file is copied into the folder instead, which
// takes time and space there. The folder ("Change" in the given directory) must lie on the file
// system of every file that it records; it stays between changes, empty, so that a later change
// needs no space to start. Paths are recorded relative to the workspace root, so that a record
// reads the same however the root is spelt the next time. See ChangeRecordNames.h for the names.
//
// A record belongs to the folder of the change (the project's), which it knows by the files that
// it names: it keeps the file that tells that folder (the project file) first, every file that
// the change replaces, and a second name of every file that the change puts in a recorded place
// (Replacing), with their marks (ChangeRecordNames.h). A record left by a change cut short is put
// back when each place that it names holds nothing, a file that it knows or a copy of one made
// with its times, or, for the project file, the same bytes as one that it knows: whatever befell
// the project file's times or number (touched, saved again, copied back, the workspace copied).
// It is set aside whole, never put back, and kept beside the change's directory for whoever
// wants it, when none of those places holds a file that it knows (a project put in place by
// hand). Where some do and others hold files that the change did not know (a scan that the user
// put there since), and where the record is not whole (an entry renamed, a kept file emptied or
// unreadable), it stays, and putting it back fails with a sentence that names the first file
// that does not fit, so that no file of the user's is lost and no project opens half changed.
// Records that the previous versions left are judged as those versions judged them, by the mark
// of the folder's identity file (ChangePutBack.h). A record whose folder is gone is deleted.
// A file whose own folder is gone (a scan folder deleted by hand) cannot be put back: it is
// passed over with a warning and the rest is put back, so that the project opens as it would
// without the record.
//
// A record's folder that cannot be read (a change made by another user, a failing disk) is never
// taken for none: putting it back, and asking whether one is left, fail with the cause. Nor is one
// that a symbolic link lies on the way to, from the workspace root down to the record's folder and
// the folders of the exchanges it names: nothing is followed through the link (RecordFolder.h),
// and the failure names it. A name in the record's folder that is no entry of a record is another
// program's or a user's: it stays where it is, with a warning.

// Where the files of a change lie: the workspace root, and the folders below it (full paths) that
// the change is confined to. A record names files inside them alone, and putting back reaches no
// file outside them, whatever names another program, or an archive, put into a record's folder.
struct ChangeScope {
    std::string root;
    std::vector<std::string> folders;
    // The folder that the change belongs to, named by its record; none when empty.
    std::string owner;
    // The file in the owner that tells it from another folder put in its place (see above).
    std::string identity;
};

class ChangeJournal {
public:
    // Starts a record in the directory, whose folder is made at the first entry when missing. A
    // record that an earlier change of this program left there (LeftBehind) is put back first; one
    // that cannot be put back refuses the new change. Records left by a program that ended are
    // put back before the project is read again (PutBackLeft), so none is looked for here.
    ChangeJournal(ChangeScope scope, std::string directory);
    // A record that was not committed is put back, and its folder is left as it was found; when
    // that fails it is logged and the record stays, for the next change, opening or start-up to
    // put back.
    ~ChangeJournal();
    ChangeJournal(const ChangeJournal&) = delete;
    ChangeJournal& operator=(const ChangeJournal&) = delete;

    // Records the file at the path, or that there is none, before the change touches the path;
    // for a path exchanged earlier in the change, the file that it held before. A path recorded
    // again keeps its first record. Throws, with nothing recorded for the path, when the record
    // cannot be made.
    void Record(const std::string& path);
    // Records, before they are exchanged, the files of the pairs (a file and its copy) that
    // NameExchanges named in the folder. Files recorded already, a folder that is not one of this
    // directory's sets, or a file system without hard links make it record each file instead,
    // with its copy as the file that will replace it.
    // Throws, with nothing recorded for them, when the record cannot be made.
    void RecordExchanges(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& pairs);
    // Records the path as Record does, and the replacement that the change is about to move into
    // its place, by a second name and its mark, so that a record left behind knows that file in
    // the place too. Every change that puts a new file in a recorded place says so here first.
    void Replacing(const std::string& path, const std::string& replacement);
    // The change stands: the record goes in one step, and the folder is emptied for the next.
    void Commit();
    // Gives every recorded path its first file back now and closes the record; true when one of
    // them did not hold it. Throws, with the record left, when a path cannot get its file back.
    bool PutBack();

    // Puts back the record left in the directory, if any: true when there was one to put back.
    // A record of a folder that is gone is deleted instead, and the directory of one that finds
    // another folder in its owner's place is set aside (SetAside), each with a warning. Throws
    // with the cause when the record cannot be read, a link lies on the way from the scope's root
    // to it or to the exchanges it names (nothing changed then), when it cannot tell whose the
    // folder is, or when a recorded path cannot get its file back; what was put back stays so.
    static bool PutBackLeft(const ChangeScope& scope, const std::string& directory);
    // Whether a record that is not put back lies in the directory; throws with the cause when the
    // record's folder is there but cannot be read, or when a link lies on the way to it from the
    // root (from the directory without one).
    static bool Left(const std::string& directory, const std::string& root = {});
    // Whether a change that this program made in the directory could not be put back, or left
    // names that could not be removed. Cheaper than Left, which reads the folder; enough for a
    // directory that no other program changes.
    static bool LeftBehind(const std::string& directory);

    // Whether a name beside change directories is one that a record set aside was given.
    static bool IsSetAside(const std::string& name);

    // The spare name through which the files of the directory's changes are exchanged where the
    // file system has no atomic exchange.
    static std::string SpareFile(const std::string& directory);
    // The folder of the set of exchanges with that name in the directory.
    static std::string ExchangesFolder(const std::string& directory, const std::string& set);
    // Names the pairs (a file of the scope and its copy) of a set of exchanges in the folder,
    // which it makes; false, with nothing left, when they cannot be named, and exchanges of them
    // are then recorded file by file. The folder goes with the copies.
    static bool NameExchanges(const ChangeScope& scope, const std::string& folder,
                              const std::vector<std::pair<std::string, std::string>>& pairs);

private:
    // Why an entry could not be made: the error number (0 when it was), and the path that caused
    // it.
    struct Failure {
        int error = 0;
        std::string path;
        // Whether the path is a folder that could not be made, else the folder of the entry.
        bool making = false;
    };
    // The end of a sentence that says why an entry could not be made.
    static std::string Why(const Failure& failure);
    // Makes the entry as a second name of the source, the folder made when missing.
    Failure Link(const std::string& source, const std::string& name);
    // Makes the entry as an empty file.
    Failure MakeMarker(const std::string& name);
    // Runs the making of an entry (0 or the error number), again once the folder is made when it
    // failed for want of it; a folder that cannot be made is the failure then.
    Failure InFolder(const std::function<int()>& make);
    // The change's folder, with the directory when that is missing too.
    Failure MakeFolder();
    std::string NextName(char kind, const std::string& payload) const;
    // Gives the file at the path (relative to the root as given) a second name in the record, or
    // marks that there is none; throws, the sentence beginning with failed, when it cannot.
    void Keep(const std::string& path, const std::string& relative, const std::string& failed);
    // Keeps the scope's identity file first of all, where it can be read, so that the record
    // can tell its folder by that file's contents too.
    void KeepIdentity(const std::string& failed);
    // The mark of the identity file when the next entry is the first and is to be a second name
    // of it; none when it cannot be read.
    std::optional<FileMark> IdentityToKeep() const;

    ChangeScope m_scope;
    std::string m_directory;
    // The record's own name among those that the folder may hold.
    std::string m_record;
    // The names of the record's entries, in the order they were made.
    std::vector<std::string> m_entries;
    // The paths that the record keeps a file or a marker of.
    std::set<std::string> m_recorded;
    // The mark of the identity file, which the record's first entry is a second name of.
    std::optional<FileMark> m_identity;
    // The paths of exchanged files, each with the copy that took its first state.
    std::map<std::string, std::string> m_exchanged;
    bool m_open = false;
    // Whether this record made the folder, so that a change that fails leaves none.
    bool m_madeFolder = false;
};

} // namespace Kor::Sorn
