#pragma once

#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeRecord.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeRecordNames.h"
#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"

namespace Kor::Sorn {

// Reading and putting back the records of changes that ChangeJournal makes. Every step acts in
// folders reached from the root without following a link (RecordFolder.h).

// The folder of the records in a change directory.
std::string ChangeFolder(const std::string& directory);

// The place of a path relative to the root when it lies in one of the scope's folders, else "".
std::string PlaceInScope(const ChangeScope& scope, const std::string& relative);
// The other way: whether a full path lies in one of the scope's folders, and the path relative
// to the root of one that does ("" else).
bool InScope(const ChangeScope& scope, const std::string& path);
std::string RelativeInScope(const ChangeScope& scope, const std::string& path);

// Whether a link failed with an error by which a file system says that it has no hard links.
bool LinksUnsupported(int error);
// Copies a file, with its time of modification, where no second name of it can be made: the copy
// then bears the file's mark but for its number, as the record and its put-back need. The target
// must not exist.
void CopyWithItsTime(const std::string& from, const std::string& to, std::error_code& error);
void CopyWithItsTime(const FileSystem::FolderHandle& folder, const std::string& from,
                     const FileSystem::FolderHandle& target, const std::string& to, std::error_code& error);

// The name in a record's folder under which the copy of the identity file that the first entry
// keeps is made before it takes the entry's name, and, followed by "~<mark>", the spare copy that
// a change left of the identity file for the next one; neither is an entry.
extern const char* const keepingName;
// Removes the spare copies from the record's folder held open.
void RemoveSpareCopies(const FileSystem::FolderHandle& record);

// The identity of the folder at the path (not followed through a link), as records of an earlier
// form named it; none, with errno set, when it cannot be read, ENOTDIR for a path that holds no
// folder.
std::optional<FolderIdentity> ReadFolderIdentity(const std::string& path);
// The mark of a file of that status.
FileMark MarkOf(const struct stat& status);
// The mark of the file at the path (not followed through a link); none, with errno set, when it
// cannot be read.
std::optional<FileMark> ReadFileMark(const std::string& path);
// The same with the digest of its bytes (ContentDigest.h).
std::optional<FileMark> ReadFileMarkAndDigest(const std::string& path);
// The same for the file of that name in the folder held open.
std::optional<FileMark> ReadFileMark(const FileSystem::FolderHandle& folder, const std::string& name);
std::optional<FileMark> ReadFileMarkAndDigest(const FileSystem::FolderHandle& folder, const std::string& name);

// Whether the entry in a record's folder held open still holds the file that it names by that mark:
// a regular file of the mark's size and, where the mark carries one, of its digest. A second name
// of a file that was written over in place since holds the new bytes, and no longer does.
bool HoldsNamedFile(const FileSystem::FolderHandle& record, const std::string& entry, const FileMark& mark);

// The scope of a record, its change directory and the folders that its steps reach.
struct RecordSite {
    const ChangeScope& scope;
    std::string directory;
    RecordFolders& folders;
};

// Whose files a standing record finds in the places that it names.
struct Ownership {
    enum class Owner { Own, Gone, Other };
    Owner owner = Owner::Own;
    // Why the record is not to be put back, as a sentence; "" for its own folder.
    std::string reason;
};
// Judges, by the names of a standing record's entries, whether the scope's owner is the folder
// that the record was made for (ChangeRecord.h): Gone when the folder has no entry of its name in
// its parent; a record of the present form by every file that it names (JudgeByFiles), one of an
// earlier form by the mark of the folder's identity file as before. Throws with the cause when it
// cannot tell (the owner is a link, a file, unreadable, or its parent is missing), and when the
// record is not to be put back nor set aside.
Ownership JudgeOwner(RecordSite& site, const std::vector<std::string>& names);

// The names of the entries in the folder by the record they belong to (the earlier form's under
// ""). A folder that is not there holds none; one that cannot be read, or that a link lies on the
// way to, throws with the cause. A standing record counts among its names those that carry its own
// name but no longer read as an entry (entries renamed since), so that it is judged not whole.
std::map<std::string, std::vector<std::string>> RecordsIn(RecordFolders& folders, const std::string& folder);
// The names in the folder that are no entry of a record nor a name that putting back uses: another
// program's or a user's, which stay where they are.
std::vector<std::string> StraysIn(RecordFolders& folders, const std::string& folder);
// Whether a name in a record's folder is an entry of a record or a name that making or putting
// back a record uses.
bool IsRecordName(const std::string& name);
// Logs the strays of a record's folder, which stay, in one warning however many there are.
void WarnOfStrays(const std::string& folder, const std::vector<std::string>& strays);

// Moves the directory of a record whose folder is another one's out of the way, beside it under
// a name that ChangeJournal::IsSetAside knows; the new path.
std::string SetAside(RecordFolders& folders, const std::string& directory);

// The pairs that a set of exchanges in the folder names, each inside the scope; names of no such
// pair are passed over with a warning.
std::vector<PairNames> ExchangedPairs(RecordSite& site, const std::string& folder);

// Whether the record stands: its first entry is there, or it is one of the earlier form. The
// names of one that does not are left from a change that stood.
bool RecordStands(const std::string& record, const std::vector<std::string>& names);

// Removes the entries of a record, its first one first, so that it stands no longer from the
// first removal on; throws when one cannot go.
void RemoveEntries(RecordFolders& folders, const std::string& directory, const std::vector<std::string>& names);

// Puts back one standing record of the directory from the names of its entries; true when a
// recorded path did not hold its first file. A path whose folder is gone is passed over with a
// warning. Throws with the cause when one cannot get its file back otherwise; what was put back
// stays so, and running it again goes on from there.
bool PutBackRecord(RecordSite& site, const std::vector<std::string>& names);

} // namespace Kor::Sorn
