#include "Kor/Sorn/Workspace/Recovery/ChangePutBack.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeJudgement.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeRecordNames.h"
#include "Kor/Sorn/Workspace/Recovery/ContentDigest.h"
#include "Kor/Sorn/Workspace/Recovery/FileExchange.h"

namespace Kor::Sorn {

using FileSystem::FolderHandle;

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the file system keeps the inode numbers and times of making of its folders for good.
// Others may make the numbers up at each mount (FAT, exFAT, FUSE, network shares) or give the
// times in the zone of the moment, so that the same folder would pass for another one after a
// restart, just when its record is needed.
bool IdentitiesLast(const FolderHandle& folder) {
    constexpr unsigned long zfsMagic = 0x2FC12FC1;
    struct statfs status {};
    if (fstatfs(folder.Descriptor(), &status) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(status.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case zfsMagic:
        return true;
    default:
        return false;
    }
}

bool SameIdentity(const FolderIdentity& a, const FolderIdentity& b) {
    const bool timed = (a.seconds | a.nanoseconds) != 0 && (b.seconds | b.nanoseconds) != 0;
    return a.inode == b.inode && (!timed || (a.seconds == b.seconds && a.nanoseconds == b.nanoseconds));
}

std::optional<FolderIdentity> ReadFolderIdentity(int folder, const char* name, int flags) {
    struct statx status {};
    if (statx(folder, name, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &status) != 0) {
        // Some sandboxes refuse the call itself: the folder's number is all there is then.
        if (errno != ENOSYS && errno != EPERM) {
            return std::nullopt;
        }
        struct stat plain {};
        if (fstatat(folder, name, &plain, flags | AT_SYMLINK_NOFOLLOW) != 0) {
            return std::nullopt;
        }
        status.stx_mode = static_cast<std::uint16_t>(plain.st_mode);
        status.stx_ino = plain.st_ino;
        status.stx_mask = STATX_TYPE | STATX_INO;
    }
    if (!S_ISDIR(status.stx_mode)) {
        errno = ENOTDIR;
        return std::nullopt;
    }
    FolderIdentity identity{status.stx_ino, 0, 0};
    if ((status.stx_mask & STATX_BTIME) != 0) {
        identity.seconds = static_cast<std::uint64_t>(status.stx_btime.tv_sec);
        identity.nanoseconds = status.stx_btime.tv_nsec;
    }
    return identity;
}

// The entry at a full path, its folder reached without following a link; no folder when one on
// the way is missing, as a folder deleted by hand leaves it. Any other stop on the way throws,
// the sentence beginning with failed.
RecordFolders::Entry Reach(RecordFolders& folders, const std::string& path, const std::string& failed) {
    auto entry = folders.EntryOf(path);
    if (entry.folder == nullptr && entry.stop.error != ENOENT) {
        KOR_THROW(failed + ": " + StopCause(entry.stop) + ".");
    }
    return entry;
}

// Whether anything is at the entry; throws when that cannot be told.
bool ExamineEntry(const RecordFolders::Entry& entry, const std::string& path, struct stat& status) {
    if (entry.folder == nullptr) {
        return false;
    }
    const int error = entry.folder->Status(entry.name, status);
    if (error != 0 && error != ENOENT) {
        KOR_THROW("Cannot put back " + path + ": " + std::strerror(error) + ".");
    }
    return error == 0;
}

void PassOver(const std::string& path) {
    LOG(WARNING) << "Cannot put back " << Quoted(path) << ", whose folder is gone; the rest of its change is put back.";
}

// The digest of the named file in the folder, read without following a link; none when it cannot
// be read.
std::optional<std::uint64_t> DigestIn(const FolderHandle& folder, const std::string& name) {
    UniqueDescriptor file;
    // The callers word the failure from errno, as DigestOf leaves it.
    if (const int error = folder.OpenFile(name, O_RDONLY | O_NONBLOCK | O_NOCTTY, file)) {
        errno = error;
        return std::nullopt;
    }
    return DigestOf(file.Get());
}

} // namespace

bool HoldsNamedFile(const FolderHandle& record, const std::string& entry, const FileMark& mark) {
    struct stat status {};
    if (record.Status(entry, status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) != mark.size) {
        return false;
    }
    return !mark.digest || DigestIn(record, entry) == mark.digest;
}

std::string ChangeFolder(const std::string& directory) {
    return directory + "/Change";
}

std::string PlaceInScope(const ChangeScope& scope, const std::string& relative) {
    if (relative.empty()) {
        return {};
    }
    const std::string place = scope.root + "/" + relative;
    for (const auto& folder : scope.folders) {
        if (place.compare(0, folder.size() + 1, folder + "/") == 0) {
            return place;
        }
    }
    return {};
}

bool InScope(const ChangeScope& scope, const std::string& path) {
    const auto within = [&path](const std::string& folder) {
        return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
               path[folder.size()] == '/';
    };
    return within(scope.root) && std::any_of(scope.folders.begin(), scope.folders.end(), within);
}

std::string RelativeInScope(const ChangeScope& scope, const std::string& path) {
    return InScope(scope, path) ? path.substr(scope.root.size() + 1) : std::string();
}

bool LinksUnsupported(int error) {
    return error == EPERM || error == ENOTSUP || error == EMLINK;
}

namespace {

// Copies the open source, of that status, into the open target, and gives the copy the source's time
// of modification; 0 or the error.
int CopyOpenFile(int source, const struct stat& status, int target) {
    for (off_t copied = 0; copied < status.st_size;) {
        const ssize_t sent = sendfile(target, source, &copied, static_cast<std::size_t>(status.st_size - copied));
        if (sent < 0 && errno != EINTR) {
            return errno;
        }
        if (sent == 0) {
            return EIO;
        }
    }
    const timespec times[2] = {{0, UTIME_OMIT}, status.st_mtim};
    return futimens(target, times) == 0 ? 0 : errno;
}

} // namespace

void CopyWithItsTime(const FolderHandle& folder, const std::string& from, const FolderHandle& target,
                     const std::string& to, std::error_code& error) {
    error.clear();
    UniqueDescriptor source;
    UniqueDescriptor copy;
    struct stat status {};
    int cause = folder.OpenFile(from, O_RDONLY | O_NONBLOCK | O_NOCTTY, source);
    if (cause == 0 && fstat(source.Get(), &status) != 0) {
        cause = errno;
    }
    if (cause == 0) {
        cause = target.OpenFile(to, O_WRONLY | O_CREAT | O_EXCL, copy, status.st_mode & 07777);
    }
    if (cause == 0) {
        cause = CopyOpenFile(source.Get(), status, copy.Get());
    }
    if (cause != 0) {
        if (copy.IsOpen()) {
            target.Unlink(to);
        }
        error.assign(cause, std::generic_category());
    }
}

// By paths, as a record that is being made names its files, with as few calls as a copy takes: one
// is made at the start of every change.
void CopyWithItsTime(const std::string& from, const std::string& to, std::error_code& error) {
    error.clear();
    const UniqueDescriptor source(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!source.IsOpen() || fstat(source.Get(), &status) != 0) {
        error.assign(errno, std::generic_category());
        return;
    }
    const UniqueDescriptor copy(
        open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, status.st_mode & 07777));
    const int cause = copy.IsOpen() ? CopyOpenFile(source.Get(), status, copy.Get()) : errno;
    if (cause != 0) {
        if (copy.IsOpen()) {
            unlink(to.c_str());
        }
        error.assign(cause, std::generic_category());
    }
}

std::optional<FolderIdentity> ReadFolderIdentity(const std::string& path) {
    return ReadFolderIdentity(AT_FDCWD, path.c_str(), 0);
}

FileMark MarkOf(const struct stat& status) {
    return {status.st_ino, static_cast<std::uint64_t>(status.st_size),
            static_cast<std::uint64_t>(status.st_mtim.tv_sec), static_cast<std::uint64_t>(status.st_mtim.tv_nsec),
            std::nullopt};
}

namespace {

std::optional<FileMark> MarkAndDigestOf(const UniqueDescriptor& file) {
    struct stat status {};
    if (!file.IsOpen() || fstat(file.Get(), &status) != 0) {
        return std::nullopt;
    }
    FileMark mark = MarkOf(status);
    mark.digest = DigestOf(file.Get());
    if (!mark.digest) {
        return std::nullopt;
    }
    return mark;
}

} // namespace

std::optional<FileMark> ReadFileMark(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return MarkOf(status);
}

std::optional<FileMark> ReadFileMarkAndDigest(const std::string& path) {
    const UniqueDescriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return MarkAndDigestOf(file);
}

std::optional<FileMark> ReadFileMark(const FolderHandle& folder, const std::string& name) {
    struct stat status {};
    if (const int error = folder.Status(name, status)) {
        errno = error;
        return std::nullopt;
    }
    return MarkOf(status);
}

std::optional<FileMark> ReadFileMarkAndDigest(const FolderHandle& folder, const std::string& name) {
    UniqueDescriptor file;
    if (const int error = folder.OpenFile(name, O_RDONLY | O_NONBLOCK | O_NOCTTY, file)) {
        errno = error;
        return std::nullopt;
    }
    return MarkAndDigestOf(file);
}

namespace {

using Owner = Ownership::Owner;

// Records of an earlier form knew their folder by its inode number and time of making.
Ownership JudgeByFolder(const ChangeScope& scope, const FolderHandle& owner, const FolderIdentity& named) {
    const auto now = ReadFolderIdentity(owner.Descriptor(), "", AT_EMPTY_PATH);
    if (!now || SameIdentity(named, *now) || !IdentitiesLast(owner)) {
        return {};
    }
    return {Owner::Other, "it was made for an earlier folder " + scope.owner + ", which another one has replaced."};
}

// The mark of the file at the place, reached without following a link; none when nothing can be
// read there.
std::optional<FileMark> MarkAt(RecordFolders& folders, const std::string& place) {
    const auto entry = folders.EntryOf(place);
    struct stat status {};
    if (entry.folder == nullptr || entry.folder->Status(entry.name, status) != 0) {
        return std::nullopt;
    }
    return MarkOf(status);
}

// Whether the file in a place bears one of the marks: as the same file, or, where copies count,
// as a copy of one.
bool HoldsKnownFile(RecordFolders& folders, const std::string& place, const std::vector<FileMark>& marks, bool copies) {
    const auto now = MarkAt(folders, place);
    return now && std::any_of(marks.begin(), marks.end(), [&](const FileMark& mark) {
               const MarkMatch match = Compare(*now, mark);
               return match == MarkMatch::Same || (copies && match == MarkMatch::Copy);
           });
}

// Whether a place of the record holds the very file that the record kept of it: evidence of the
// folder's own files where its identity file was replaced in place, by hand or by a repair. Only
// a file that the record itself holds counts: its inode number cannot have gone to a file of
// another project meanwhile, as the numbers of files deleted with a replaced folder can.
bool KeepsKnownFile(RecordSite& site, const std::vector<std::string>& names) {
    const std::string folder = ChangeFolder(site.directory);
    for (const auto& name : names) {
        const auto entry = ParseEntryName(name);
        if (entry.kind != RecordEntry::Kind::Kept) {
            continue;
        }
        const auto kept = MarkAt(site.folders, folder + "/" + name);
        const std::string place = PlaceInScope(site.scope, DecodePath(entry.payload));
        if (kept && !place.empty() && HoldsKnownFile(site.folders, place, {*kept}, false)) {
            return true;
        }
    }
    return false;
}

// Records of the earlier forms know their folder by the mark of its identity file, or by the
// folder's own number and time of making, and by a file that the record keeps still in its place.
Ownership JudgeEarlierForm(RecordSite& site, const FolderHandle& owner, const std::vector<std::string>& names) {
    const ChangeScope& scope = site.scope;
    std::vector<FileMark> identities;
    for (const auto& name : names) {
        const auto entry = ParseEntryName(name);
        if (entry.identity) {
            identities.push_back(*entry.identity);
        } else if (entry.folder) {
            return JudgeByFolder(scope, owner, *entry.folder);
        }
    }
    // A record that began without an identity file to name tells nothing of its folder.
    if (identities.empty() || scope.identity.empty() ||
        HoldsKnownFile(site.folders, scope.identity, identities, true) || KeepsKnownFile(site, names)) {
        return {};
    }
    const auto identity = site.folders.EntryOf(scope.identity);
    struct stat status {};
    const int error = identity.folder == nullptr ? identity.stop.error : identity.folder->Status(identity.name, status);
    if (error == 0) {
        return {Owner::Other, "it was made for other files than those in " + scope.owner + ", whose " + identity.name +
                                  " was put there since."};
    }
    KOR_THROW("Cannot tell whether the change that was cut short in " + site.directory + " belongs to the files in " +
              scope.owner + ": " +
              (error == ENOENT ? scope.identity + " is missing."
                               : "cannot read " + scope.identity + ": " + std::strerror(error) + "."));
}

} // namespace

Ownership JudgeOwner(RecordSite& site, const std::vector<std::string>& names) {
    const ChangeScope& scope = site.scope;
    const FolderHandle* owner = nullptr;
    if (!scope.owner.empty()) {
        FileSystem::WalkStop stop;
        owner = site.folders.Folder(scope.owner, stop);
        // Only a folder that has no entry of its name is gone. One that cannot be seen, a link in
        // its place (it may have been moved to another disk and linked back), a file, or a parent
        // that is missing, keeps its record for when it can be seen again.
        if (owner == nullptr && stop.error == ENOENT && stop.path == scope.owner) {
            return {Owner::Gone, "it was made for " + scope.owner + ", which is gone."};
        }
        if (owner == nullptr) {
            const std::string cause = stop.error == ENOENT ? stop.path + " is missing" : StopCause(stop);
            if (stop.error == ELOOP || stop.error == ENOTDIR || stop.error == ENOENT) {
                KOR_THROW("Cannot put back the change that was cut short in " + site.directory + ": " + cause + ".");
            }
            KOR_THROW("Cannot read " + scope.owner +
                      " to tell whether a change cut short in it is to be put back: " + cause + ".");
        }
    }
    if (std::any_of(names.begin(), names.end(), [](const std::string& name) { return ParseEntryName(name).checked; })) {
        return JudgeByFiles(site, names);
    }
    return owner == nullptr ? Ownership{} : JudgeEarlierForm(site, *owner, names);
}

namespace {

// The name under which the record's first entry gives its file while the record still holds it.
const std::string restoringName = "Restoring";

void RemoveStray(const FolderHandle& record, const std::string& name) {
    LOG(WARNING) << "Removing " << Quoted(record.PathOf(name)) << ", which is no record of a change of these files.";
    if (record.Unlink(name) == EISDIR) {
        record.RemoveFolder(name);
    }
}

// Whether the place still holds the file that the entry kept: the entry itself, or, for the copy
// that the first entry keeps of the identity file, the file that it was copied from, unchanged.
bool HoldsKeptFile(const FolderHandle& record, const std::string& name, const RecordEntry& entry,
                   const RecordFolders::Entry& at, const struct stat& now) {
    struct stat kept {};
    if (record.Status(name, kept) != 0) {
        return false;
    }
    if (SameFile(kept, now)) {
        return true;
    }
    const FileMark mark = MarkOf(now);
    if (entry.sequence != 0 || !entry.mark || mark.inode != entry.mark->inode || mark.size != entry.mark->size ||
        mark.seconds != entry.mark->seconds || mark.nanoseconds != entry.mark->nanoseconds) {
        return false;
    }
    const auto digest = DigestIn(*at.folder, at.name);
    return digest && digest == DigestIn(record, name);
}

using Entries = std::vector<std::pair<RecordEntry, std::string>>;

// The entry that gives a kept place its file: the kept entry, while it holds what it kept. One that
// no longer does is a second name of a file written over in place since and moved out of the
// project, the user's: the place then gets the file that the change wrote for it, latest first,
// where one still proves itself, else none ("").
std::string GivingEntry(const FolderHandle& record, const std::string& name, const RecordEntry& entry,
                        const Entries& entries) {
    // Entries of the earlier forms name no mark, and give what they hold.
    if (!entry.mark || HoldsNamedFile(record, name, *entry.mark)) {
        return name;
    }
    for (auto written = entries.rbegin(); written != entries.rend(); ++written) {
        if (written->first.kind == RecordEntry::Kind::Written && written->first.payload == entry.payload &&
            HoldsNamedFile(record, written->second, *written->first.mark)) {
            return written->second;
        }
    }
    return {};
}

// Gives a recorded path its first file back, or removes what was made where there was none;
// true when the path did not hold it. False too for an entry that is no record of these files,
// which is removed.
bool PutBackPath(RecordSite& site, const FolderHandle& record, const std::string& name, const RecordEntry& entry,
                 const Entries& entries) {
    const std::string place = PlaceInScope(site.scope, DecodePath(entry.payload));
    if (place.empty()) {
        RemoveStray(record, name);
        return false;
    }
    const auto at = Reach(site.folders, place, "Cannot put back " + place);
    struct stat now {};
    const bool present = ExamineEntry(at, place, now);
    // A record names files only: a folder in the place is none of its business either.
    if (present && S_ISDIR(now.st_mode)) {
        RemoveStray(record, name);
        return false;
    }
    if (entry.kind == RecordEntry::Kind::Kept) {
        if (at.folder == nullptr) {
            PassOver(place);
            return false;
        }
        const std::string writtenOver = "Leaving " + Quoted(place) +
                                        " as it is: what it held before a change that was cut short was written over "
                                        "in place since, and the record of the change holds nothing else to give it.";
        if (present && HoldsKeptFile(record, name, entry, at, now)) {
            struct stat kept {};
            if (entry.mark && record.Status(name, kept) == 0 && SameFile(kept, now) &&
                !HoldsNamedFile(record, name, *entry.mark)) {
                LOG(WARNING) << writtenOver;
            }
            return false;
        }
        const std::string giving = GivingEntry(record, name, entry, entries);
        struct stat given {};
        if (giving.empty() || (present && record.Status(giving, given) == 0 && SameFile(given, now))) {
            if (giving.empty()) {
                LOG(WARNING) << writtenOver;
            }
            return false;
        }
        // The entry holds its file until the record goes, so it gives it by a second name: a
        // put-back cut short then finds the file in its place still known to the record.
        record.Unlink(restoringName);
        if (const int error = record.Link(giving, record, restoringName)) {
            std::error_code copying;
            // Where there are no hard links, the entry is a copy, and so is what it gives.
            if (LinksUnsupported(error)) {
                CopyWithItsTime(record, giving, record, restoringName, copying);
            }
            if (copying || !LinksUnsupported(error)) {
                KOR_THROW("Cannot put back " + place + ": " +
                          (copying ? copying.message() : std::string(std::strerror(error))) + ".");
            }
        }
        if (const int error = record.Rename(restoringName, *at.folder, at.name)) {
            KOR_THROW("Cannot put back " + place + ": " +
                      std::strerror(RenameCause(error, In(record, restoringName), In(*at.folder, at.name))) + ".");
        }
        return true;
    }
    if (present) {
        if (const int error = at.folder->Unlink(at.name); error != 0 && error != ENOENT) {
            KOR_THROW("Cannot remove " + place + ": " + std::strerror(error) + ".");
        }
    }
    return present;
}

// A pair's file or copy in its folder, reached; no folder when one on the way is gone.
struct PairPlace {
    RecordFolders::Entry entry;
    std::string path;
    bool present = false;
    struct stat status {};
};

PairPlace PlaceOf(RecordFolders& folders, const std::string& path) {
    PairPlace place{Reach(folders, path, "Cannot put back " + path), path};
    place.present = ExamineEntry(place.entry, path, place.status);
    return place;
}

FileAt At(const PairPlace& place) {
    return In(*place.entry.folder, place.entry.name);
}

// An exchange through the spare name that was cut off leaves one name of a pair empty: the
// renames that it made are taken back.
void PutBackHalfExchange(RecordSite& site, const std::vector<PairNames>& pairs, const PairPlace& spare) {
    if (!spare.present) {
        return;
    }
    for (const auto& pair : pairs) {
        const PairPlace copy = PlaceOf(site.folders, pair.copy);
        const PairPlace file = PlaceOf(site.folders, pair.file);
        if (copy.entry.folder != nullptr && !copy.present) {
            RenameFile(At(spare), At(copy));
            return;
        }
        // A file whose folder is gone was not cut off half-way: another pair may have been.
        if (copy.entry.folder != nullptr && file.entry.folder != nullptr && !file.present) {
            RenameFile(At(copy), At(file));
            RenameFile(At(spare), At(copy));
            return;
        }
    }
}

// The digest of the file at the place, read without following a link; none when it cannot be read.
std::optional<std::uint64_t> DigestAt(const PairPlace& place) {
    return DigestIn(*place.entry.folder, place.entry.name);
}

// Whether the copy of a pair holds now what its file held before the change, whose files then
// had the numbers before. The numbers alone tell on the file system where the change ran; in a
// copy of the folders the pair's marks tell which of its two files the copy holds, and where the
// times were lost too (a copy without them, a touch), the digests of their bytes.
bool CopyHoldsFileBefore(const PairNames& pair, const PairPlace& copy, const std::set<std::uint64_t>& before) {
    if (!pair.fileMark || !pair.copyMark) {
        return before.count(copy.status.st_ino) > 0;
    }
    const FileMark* first = before.count(pair.fileMark->inode) > 0   ? &*pair.fileMark
                            : before.count(pair.copyMark->inode) > 0 ? &*pair.copyMark
                                                                     : nullptr;
    if (first == nullptr) {
        return before.count(copy.status.st_ino) > 0;
    }
    const FileMark* other = first == &*pair.fileMark ? &*pair.copyMark : &*pair.fileMark;
    const FileMark now = MarkOf(copy.status);
    const MarkMatch toFirst = Compare(now, *first);
    const MarkMatch toOther = Compare(now, *other);
    if (toFirst == MarkMatch::Same || toOther == MarkMatch::Same) {
        return toFirst == MarkMatch::Same;
    }
    if (first->digest && other->digest) {
        // The same bytes either way leave nothing to exchange.
        if (*first->digest == *other->digest || now.size != first->size) {
            return false;
        }
        const auto digest = DigestAt(copy);
        if (!digest) {
            KOR_THROW("Cannot put back " + pair.file + ": cannot read " + pair.copy + ": " + std::strerror(errno) +
                      ".");
        }
        return *digest == *first->digest;
    }
    if (toFirst == MarkMatch::Copy && toOther == MarkMatch::Copy) {
        KOR_THROW("Cannot tell whether " + pair.file + " holds what it held before or after a change that was " +
                  "cut short: it and " + pair.copy + " were written at the same moment with the same size.");
    }
    return toFirst == MarkMatch::Copy;
}

// Exchanges back each pair of the set whose copy holds what its file held before; true when one did.
// A file that is not in its place (moved away by the user, to make way for the put-back) gets its
// first state back from the copy alone.
bool PutBackExchanges(RecordSite& site, const std::string& set, const std::set<std::uint64_t>& before) {
    const auto pairs = ExchangedPairs(site, ChangeJournal::ExchangesFolder(site.directory, set));
    const std::string sparePath = ChangeJournal::SpareFile(site.directory);
    PutBackHalfExchange(site, pairs, PlaceOf(site.folders, sparePath));
    const PairPlace spare = PlaceOf(site.folders, sparePath);
    bool changed = false;
    for (const auto& pair : pairs) {
        const PairPlace copy = PlaceOf(site.folders, pair.copy);
        if (!copy.present || !S_ISREG(copy.status.st_mode) || !CopyHoldsFileBefore(pair, copy, before)) {
            continue;
        }
        const PairPlace file = PlaceOf(site.folders, pair.file);
        if (file.entry.folder == nullptr) {
            PassOver(pair.file);
            continue;
        }
        if (!file.present) {
            RenameFile(At(copy), At(file));
        } else {
            if (spare.entry.folder == nullptr) {
                KOR_THROW("Cannot put back " + pair.file + ": " + StopCause(spare.entry.stop) + ".");
            }
            ExchangeFiles(At(file), At(copy), At(spare));
        }
        changed = true;
    }
    return changed;
}

const FolderHandle& RecordFolderOf(RecordSite& site) {
    const FolderHandle* record = site.folders.RecordFolder(ChangeFolder(site.directory), "the record of a change");
    if (record == nullptr) {
        KOR_THROW("Cannot put back the change recorded in " + site.directory + ": its record is gone.");
    }
    return *record;
}

void Unlink(const FolderHandle& folder, const std::string& name) {
    if (const int error = folder.Unlink(name); error != 0 && error != ENOENT) {
        KOR_THROW("Cannot remove " + folder.PathOf(name) + ": " + std::strerror(error) + ".");
    }
}

} // namespace

std::vector<PairNames> ExchangedPairs(RecordSite& site, const std::string& folder) {
    std::vector<PairNames> pairs;
    std::vector<std::string> passedOver;
    for (const auto& name : site.folders.Names(folder, "the exchanges of a change")) {
        auto pair = ParsePairName(name);
        if (pair) {
            pair->file = PlaceInScope(site.scope, pair->file);
            pair->copy = PlaceInScope(site.scope, pair->copy);
        }
        if (!pair || pair->file.empty() || pair->copy.empty()) {
            passedOver.push_back(name);
            continue;
        }
        pairs.push_back(std::move(*pair));
    }
    if (!passedOver.empty()) {
        LOG(WARNING) << "Passing over in " << Quoted(folder)
                     << " what names no pair of these files: " << NamesInBrief(passedOver, "entry", "entries") << ".";
    }
    return pairs;
}

// Files and markers go first, as each holds the state from before the change whatever followed;
// then the exchanges, latest first, as each takes back one step from the state that the next
// left. Every entry goes once put back, those that know the files in their places (W, then K and
// A) after the others and the first last, so that a put-back that is cut off is judged and runs
// again from where it stopped.
bool PutBackRecord(RecordSite& site, const std::vector<std::string>& names) {
    // A change that failed before its first entry left no record, nor maybe its folder.
    if (names.empty()) {
        return false;
    }
    const FolderHandle& record = RecordFolderOf(site);
    std::vector<std::pair<RecordEntry, std::string>> entries;
    for (const auto& name : names) {
        entries.emplace_back(ParseEntryName(name), name);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first.sequence < b.first.sequence; });
    const auto kept = [](const RecordEntry& entry) {
        return entry.kind == RecordEntry::Kind::Kept || entry.kind == RecordEntry::Kind::Absent;
    };
    const auto remove = [&](const std::function<bool(const RecordEntry&)>& which) {
        for (const auto& [entry, name] : entries) {
            if (entry.sequence != 0 && which(entry)) {
                Unlink(record, name);
            }
        }
    };
    bool changed = false;
    for (const auto& [entry, name] : entries) {
        if (kept(entry)) {
            changed = PutBackPath(site, record, name, entry, entries) || changed;
        } else if (entry.checked && entry.identity && !site.scope.identity.empty()) {
            // The first entry of an exchange keeps the identity file too.
            RecordEntry identity;
            identity.kind = RecordEntry::Kind::Kept;
            identity.sequence = entry.sequence;
            identity.payload = EncodePath(RelativeInScope(site.scope, site.scope.identity));
            identity.mark = entry.identity;
            changed = PutBackPath(site, record, name, identity, entries) || changed;
        }
    }
    // Made after the entry that keeps the file of their place, which gave it its first file back
    // already.
    remove([](const RecordEntry& entry) {
        return entry.kind == RecordEntry::Kind::Identity || entry.kind == RecordEntry::Kind::Written;
    });
    // The entries of one set hold the numbers of its files together.
    std::map<std::string, std::set<std::uint64_t>> before;
    for (const auto& [entry, name] : entries) {
        if (entry.kind == RecordEntry::Kind::Exchanged) {
            before[entry.payload].insert(entry.inodes.begin(), entry.inodes.end());
        }
    }
    // A set is put back whole at its latest entry, before any of its entries goes.
    for (auto position = entries.rbegin(); position != entries.rend(); ++position) {
        const auto& [entry, name] = *position;
        if (entry.kind != RecordEntry::Kind::Exchanged) {
            continue;
        }
        if (before.count(entry.payload) > 0) {
            changed = PutBackExchanges(site, entry.payload, before[entry.payload]) || changed;
            before.erase(entry.payload);
        }
        if (entry.sequence != 0) {
            Unlink(record, name);
        }
    }
    remove(kept);
    for (const auto& [entry, name] : entries) {
        if (entry.sequence == 0) {
            Unlink(record, name);
        }
    }
    return changed;
}

void RemoveEntries(RecordFolders& folders, const std::string& directory, const std::vector<std::string>& names) {
    const FolderHandle* record = folders.RecordFolder(ChangeFolder(directory), "the record of a change");
    if (record == nullptr) {
        return;
    }
    std::vector<std::string> ordered = names;
    std::stable_partition(ordered.begin(), ordered.end(),
                          [](const std::string& name) { return ParseEntryName(name).sequence == 0; });
    for (const auto& name : ordered) {
        // A renamed entry that a record counts is the user's name now, and stays.
        if (ParseEntryName(name).kind != RecordEntry::Kind::Unknown) {
            Unlink(*record, name);
        }
    }
}

std::map<std::string, std::vector<std::string>> RecordsIn(RecordFolders& folders, const std::string& folder) {
    std::map<std::string, std::vector<std::string>> records;
    std::vector<std::string> others;
    for (const auto& name : folders.Names(folder, "the record of a change")) {
        const auto entry = ParseEntryName(name);
        if (entry.kind != RecordEntry::Kind::Unknown) {
            records[entry.record].push_back(name);
        } else {
            others.push_back(name);
        }
    }
    // A name that carries the random name of a standing record of the present form without being
    // an entry is one of its entries renamed so far that it no longer reads as one ("Copy of …",
    // a name cut short): the record counts it, so that the judging finds the record not whole
    // instead of missing the file that the entry kept.
    for (auto& [record, names] : records) {
        const bool checked = std::any_of(names.begin(), names.end(),
                                         [](const std::string& name) { return ParseEntryName(name).checked; });
        if (record.empty() || !checked || !RecordStands(record, names)) {
            continue;
        }
        for (const auto& name : others) {
            if (name.find(record + "-") != std::string::npos) {
                names.push_back(name);
            }
        }
    }
    return records;
}

const char* const keepingName = "Keeping";

void RemoveSpareCopies(const FolderHandle& record) {
    std::vector<std::string> names;
    if (record.Names(names) != 0) {
        return;
    }
    const std::string spare = std::string(keepingName) + "~";
    for (const auto& name : names) {
        if (name.compare(0, spare.size(), spare) == 0) {
            record.Unlink(name);
        }
    }
}

bool IsRecordName(const std::string& name) {
    return name == restoringName || name.compare(0, std::strlen(keepingName), keepingName) == 0 ||
           ParseEntryName(name).kind != RecordEntry::Kind::Unknown;
}

void WarnOfStrays(const std::string& folder, const std::vector<std::string>& strays) {
    if (!strays.empty()) {
        LOG(WARNING) << "Leaving in " << Quoted(folder)
                     << " what is no record of a change of these files: " << NamesInBrief(strays, "entry", "entries")
                     << ".";
    }
}

std::vector<std::string> StraysIn(RecordFolders& folders, const std::string& folder) {
    auto names = folders.Names(folder, "the record of a change");
    names.erase(std::remove_if(names.begin(), names.end(), IsRecordName), names.end());
    return names;
}

bool RecordStands(const std::string& record, const std::vector<std::string>& names) {
    return record.empty() || std::any_of(names.begin(), names.end(),
                                         [](const std::string& name) { return ParseEntryName(name).sequence == 0; });
}

std::string SetAside(RecordFolders& folders, const std::string& directory) {
    const auto entry = folders.EntryOf(directory);
    if (entry.folder == nullptr) {
        KOR_THROW("Cannot set aside " + directory + ": " + StopCause(entry.stop) + ".");
    }
    const std::string& name = entry.name;
    const bool hidden = !name.empty() && name.front() == '.';
    const std::string prefix = std::string(hidden ? "." : "") + "Set-aside-" + (hidden ? name.substr(1) : name) + "-";
    for (int number = 0;; ++number) {
        const std::string aside = prefix + std::to_string(number);
        std::error_code error;
        RenameWithoutReplacing(In(*entry.folder, name), In(*entry.folder, aside), error);
        if (!error) {
            return entry.folder->PathOf(aside);
        }
        if (error != std::errc::file_exists) {
            KOR_THROW("Cannot set aside " + directory + " as " + entry.folder->PathOf(aside) + ": " + error.message() +
                      ".");
        }
    }
}

} // namespace Kor::Sorn
