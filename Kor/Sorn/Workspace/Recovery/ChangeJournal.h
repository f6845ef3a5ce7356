#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Kor/Sorn/Workspace/Recovery/ChangeRecord.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeRecordNames.h"

namespace Kor::FileSystem {
class FolderHandle;
}

namespace Kor::Sorn {

class RecordFolders;

// Makes the record of a change of a project's files while it is under way, and puts back one that
// a change cut short left: ChangeRecord.h tells what a record holds, when it stands and the rule
// by which one left behind is put back, set aside or refused.

class ChangeJournal {
public:
    // Starts a record in the directory, whose folder is made at the first entry when missing. A
    // record that an earlier change of this program left there (LeftBehind) is put back first; one
    // that cannot be put back refuses the new change. Records left by a program that ended are
    // put back before the project is read again (PutBackLeft), so none is looked for here.
    //
    // Every step of the record acts in folders reached from the root without following a link,
    // and held (RecordFolders): its entries are made in the record's folder so held, and each file
    // that it records is named in its folder so held. A link on the way to one fails the step with
    // a sentence that names the link.
    ChangeJournal(ChangeScope scope, std::string directory);
    // The same in the folders given, which the change's own steps act in too, so that the record
    // knows the very files that the change touches.
    ChangeJournal(ChangeScope scope, std::string directory, RecordFolders& folders);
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
    // The same in the folders given: those that the change's own steps acted in.
    static bool PutBackLeft(const ChangeScope& scope, const std::string& directory, RecordFolders& folders);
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
    // The same with the files and the folder named in the folders given.
    static bool NameExchanges(const ChangeScope& scope, const std::string& folder,
                              const std::vector<std::pair<std::string, std::string>>& pairs, RecordFolders& folders);

private:
    ChangeJournal(ChangeScope scope, std::string directory, RecordFolders* folders);

    // The folder that holds the file at the path, as held, with the file's name; no folder when it
    // is missing. Throws, the sentence beginning with failed, naming the link or the file in the
    // way when the folder cannot be reached.
    struct HeldEntry {
        const FileSystem::FolderHandle* folder = nullptr;
        std::string name;
    };
    HeldEntry EntryOf(const std::string& path, const std::string& failed) const;
    // The record's folder as held; none, with the error number, when it cannot be reached. Throws
    // naming the link when one lies on the way.
    const FileSystem::FolderHandle* RecordFolderHeld(int& error) const;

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
    Failure Link(const std::string& source, const std::string& name, const std::string& failed);
    // Makes the entry as a copy of the source, of that mark, with its time, or as a second name of
    // it where the disk has no free block for the copy.
    Failure KeepCopy(const std::string& source, const std::string& name, const FileMark& mark,
                     const std::string& failed);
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
    // The folders that the record's steps act in: those given, or the record's own.
    std::unique_ptr<RecordFolders> m_ownFolders;
    RecordFolders* m_folders = nullptr;
    // The record's own name among those that the folder may hold.
    std::string m_record;
    // The names of the record's entries, in the order they were made.
    std::vector<std::string> m_entries;
    // The paths that the record keeps a file or a marker of.
    std::set<std::string> m_recorded;
    // The mark of the identity file, which the record's first entry keeps.
    std::optional<FileMark> m_identity;
    // The mark of the identity file when the first entry is a copy of it made for this change.
    std::optional<FileMark> m_copied;
    // The paths of exchanged files, each with the copy that took its first state.
    std::map<std::string, std::string> m_exchanged;
    bool m_open = false;
    // Whether this record made the folder, so that a change that fails leaves none.
    bool m_madeFolder = false;
};

} // namespace Kor::Sorn
