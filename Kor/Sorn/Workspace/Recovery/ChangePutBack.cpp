#include "Kor/Sorn/Workspace/Recovery/ChangePutBack.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeJudgement.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeRecordNames.h"
#include "Kor/Sorn/Workspace/Recovery/FileExchange.h"
#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"
#include "Kor/Core/FileSystem.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

// Whether anything is at the path; throws when that cannot be told.
bool Examine(const std::string& path, struct stat& status) {
    if (lstat(path.c_str(), &status) == 0) {
        return true;
    }
    if (errno != ENOENT) {
        KOR_THROW("Cannot put back " + path + ": " + std::strerror(errno) + ".");
    }
    return false;
}

// Removes a name; one that is gone already is no error.
void Unlink(const std::string& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        KOR_THROW("Cannot remove " + path + ": " + std::strerror(errno) + ".");
    }
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the file system keeps the inode numbers and times of making of its folders for good.
// Others may make the numbers up at each mount (FAT, exFAT, FUSE, network shares) or give the
// times in the zone of the moment, so that the same folder would pass for another one after a
// restart, just when its record is needed.
bool IdentitiesLast(const std::string& path) {
    constexpr unsigned long zfsMagic = 0x2FC12FC1;
    struct statfs status {};
    if (statfs(path.c_str(), &status) != 0) {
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

// Whether the folder that would hold the path is gone, deleted by hand say: the path can get no
// file back then, and the rest of its record is put back without it.
bool FolderGone(const std::string& path) {
    struct stat status {};
    return lstat(fs::path(path).parent_path().c_str(), &status) != 0 && errno == ENOENT;
}

void PassOver(const std::string& path) {
    LOG(WARNING) << "Cannot put back " << path << ", whose folder is gone; the rest of its change is put back.";
}

} // namespace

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

void CopyWithItsTime(const std::string& from, const std::string& to, std::error_code& error) {
    fs::copy_file(from, to, error);
    struct stat status {};
    if (error || lstat(from.c_str(), &status) != 0) {
        return;
    }
    const timespec times[2] = {{0, UTIME_OMIT}, status.st_mtim};
    if (utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        error.assign(errno, std::generic_category());
    }
}

std::optional<FolderIdentity> ReadFolderIdentity(const std::string& path) {
    struct statx status {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &status) != 0) {
        // Some sandboxes refuse the call itself: the folder's number is all there is then.
        if (errno != ENOSYS && errno != EPERM) {
            return std::nullopt;
        }
        struct stat plain {};
        if (lstat(path.c_str(), &plain) != 0) {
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

FileMark MarkOf(const struct stat& status) {
    return {status.st_ino, static_cast<std::uint64_t>(status.st_size),
            static_cast<std::uint64_t>(status.st_mtim.tv_sec), static_cast<std::uint64_t>(status.st_mtim.tv_nsec)};
}

std::optional<FileMark> ReadFileMark(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return MarkOf(status);
}

namespace {

using Owner = Ownership::Owner;

// Records of an earlier form knew their folder by its inode number and time of making.
Ownership JudgeByFolder(const ChangeScope& scope, const FolderIdentity& named) {
    const auto now = ReadFolderIdentity(scope.owner);
    if (!now || SameIdentity(named, *now) || !IdentitiesLast(scope.owner)) {
        return {};
    }
    return {Owner::Other, "it was made for an earlier folder " + scope.owner + ", which another one has replaced."};
}

// Whether the file in a place bears one of the marks: as the same file, or, where copies count,
// as a copy of one.
bool HoldsKnownFile(const std::string& place, const std::vector<FileMark>& marks, bool copies) {
    const auto now = ReadFileMark(place);
    return now && std::any_of(marks.begin(), marks.end(), [&](const FileMark& mark) {
               const MarkMatch match = Compare(*now, mark);
               return match == MarkMatch::Same || (copies && match == MarkMatch::Copy);
           });
}

// Whether a place of the record holds the very file that the record kept of it: evidence of the
// folder's own files where its identity file was replaced in place, by hand or by a repair. Only
// a file that the record itself holds counts: its inode number cannot have gone to a file of
// another project meanwhile, as the numbers of files deleted with a replaced folder can.
bool KeepsKnownFile(const ChangeScope& scope, const std::string& directory, const std::vector<std::string>& names) {
    const std::string folder = ChangeFolder(directory);
    for (const auto& name : names) {
        const auto entry = ParseEntryName(name);
        if (entry.kind != RecordEntry::Kind::Kept) {
            continue;
        }
        const auto kept = ReadFileMark(folder + "/" + name);
        const std::string place = PlaceInScope(scope, DecodePath(entry.payload));
        if (kept && !place.empty() && HoldsKnownFile(place, {*kept}, false)) {
            return true;
        }
    }
    return false;
}

// Records of the earlier forms know their folder by the mark of its identity file, or by the
// folder's own number and time of making, and by a file that the record keeps still in its place.
Ownership JudgeEarlierForm(const ChangeScope& scope, const std::string& directory,
                           const std::vector<std::string>& names) {
    std::vector<FileMark> identities;
    for (const auto& name : names) {
        const auto entry = ParseEntryName(name);
        if (entry.identity) {
            identities.push_back(*entry.identity);
        } else if (entry.folder) {
            return JudgeByFolder(scope, *entry.folder);
        }
    }
    // A record that began without an identity file to name tells nothing of its folder.
    if (identities.empty() || scope.identity.empty() || HoldsKnownFile(scope.identity, identities, true) ||
        KeepsKnownFile(scope, directory, names)) {
        return {};
    }
    struct stat status {};
    if (lstat(scope.identity.c_str(), &status) == 0) {
        return {Owner::Other, "it was made for other files than those in " + scope.owner + ", whose " +
                                  fs::path(scope.identity).filename().string() + " was put there since."};
    }
    const int error = errno;
    KOR_THROW("Cannot tell whether the change that was cut short in " + directory + " belongs to the files in " +
              scope.owner + ": " +
              (error == ENOENT ? scope.identity + " is missing."
                               : "cannot read " + scope.identity + ": " + std::strerror(error) + "."));
}

} // namespace

Ownership JudgeOwner(const ChangeScope& scope, const std::string& directory, const std::vector<std::string>& names) {
    if (!scope.owner.empty()) {
        const auto folder = ReadFolderIdentity(scope.owner);
        if (!folder) {
            const int error = errno;
            if (error == ENOENT || error == ENOTDIR) {
                return {Owner::Gone, "it was made for " + scope.owner +
                                         (error == ENOENT ? ", which is gone." : ", which is no folder now.")};
            }
            KOR_THROW("Cannot read " + scope.owner + " to tell whether a change cut short in it is to be put back: " +
                      std::strerror(error) + ".");
        }
    }
    if (std::any_of(names.begin(), names.end(), [](const std::string& name) { return ParseEntryName(name).checked; })) {
        return JudgeByFiles(scope, directory, names);
    }
    return scope.owner.empty() ? Ownership{} : JudgeEarlierForm(scope, directory, names);
}

namespace {

// The name under which the record's first entry gives its file while the record still holds it.
const std::string restoringName = "Restoring";

void RemoveStray(const std::string& entry) {
    LOG(WARNING) << "Removing " << entry << ", which is no record of a change of these files.";
    std::error_code ignored;
    fs::remove_all(entry, ignored);
}

// Gives a recorded path its first file back, or removes what was made where there was none;
// true when the path did not hold it. False too for an entry that is no record of these files,
// which is removed.
bool PutBackPath(const ChangeScope& scope, const std::string& entry, const RecordEntry& record) {
    const std::string place = PlaceInScope(scope, DecodePath(record.payload));
    struct stat now {};
    const bool present = !place.empty() && Examine(place, now);
    // A record names files only: a folder in the place is none of its business either.
    if (place.empty() || (present && S_ISDIR(now.st_mode))) {
        RemoveStray(entry);
        return false;
    }
    if (record.kind == RecordEntry::Kind::Kept) {
        if (!present && FolderGone(place)) {
            PassOver(place);
            return false;
        }
        struct stat first {};
        const bool changed = !present || lstat(entry.c_str(), &first) != 0 || !SameFile(first, now);
        // The entry holds its file until the record goes, so it gives it by a second name: a
        // put-back cut short then finds the file in its place still known to the record.
        std::string source = entry;
        if (changed) {
            source = fs::path(entry).parent_path().string() + "/" + restoringName;
            unlink(source.c_str());
            if (link(entry.c_str(), source.c_str()) != 0) {
                const int error = errno;
                std::error_code copying;
                // Where there are no hard links, the entry is a copy, and so is what it gives.
                if (LinksUnsupported(error)) {
                    CopyWithItsTime(entry, source, copying);
                }
                if (copying || !LinksUnsupported(error)) {
                    KOR_THROW("Cannot put back " + place + ": " +
                              (copying ? copying.message() : std::string(std::strerror(error))) + ".");
                }
            }
        }
        if (changed && std::rename(source.c_str(), place.c_str()) != 0) {
            KOR_THROW("Cannot put back " + place + ": " + std::strerror(errno) + ".");
        }
        return changed;
    }
    if (present) {
        std::error_code error;
        fs::remove(place, error);
        if (error) {
            KOR_THROW("Cannot remove " + place + ": " + error.message() + ".");
        }
    }
    return present;
}

} // namespace

std::vector<PairNames> ExchangedPairs(const ChangeScope& scope, const std::string& folder) {
    std::vector<PairNames> pairs;
    for (const auto& name : RecordFolderNames(scope.root, folder, "the exchanges of a change")) {
        auto pair = ParsePairName(name);
        if (pair) {
            pair->file = PlaceInScope(scope, pair->file);
            pair->copy = PlaceInScope(scope, pair->copy);
        }
        if (!pair || pair->file.empty() || pair->copy.empty()) {
            LOG(WARNING) << "Passing over " << folder << "/" << name << ", which names no pair of these files.";
            continue;
        }
        pairs.push_back(std::move(*pair));
    }
    return pairs;
}

namespace {

// An exchange through the spare name that was cut off leaves one name of a pair empty: the
// renames that it made are taken back.
void PutBackHalfExchange(const std::vector<PairNames>& pairs, const std::string& spare) {
    if (!FileSystem::PathExists(spare)) {
        return;
    }
    for (const auto& pair : pairs) {
        if (!FileSystem::PathExists(pair.copy)) {
            RenameFile(spare, pair.copy);
            return;
        }
        // A file whose folder is gone was not cut off half-way: another pair may have been.
        if (!FileSystem::PathExists(pair.file) && !FolderGone(pair.file)) {
            RenameFile(pair.copy, pair.file);
            RenameFile(spare, pair.copy);
            return;
        }
    }
}

// Whether the copy of a pair holds now what its file held before the change, whose files then
// had the numbers before. The numbers alone tell on the file system where the change ran; in a
// copy of the folders the pair's marks tell which of its two files the copy holds.
bool CopyHoldsFileBefore(const PairNames& pair, const struct stat& copy, const std::set<std::uint64_t>& before) {
    if (!pair.fileMark || !pair.copyMark) {
        return before.count(copy.st_ino) > 0;
    }
    const FileMark* first = before.count(pair.fileMark->inode) > 0   ? &*pair.fileMark
                            : before.count(pair.copyMark->inode) > 0 ? &*pair.copyMark
                                                                     : nullptr;
    if (first == nullptr) {
        return before.count(copy.st_ino) > 0;
    }
    const FileMark* other = first == &*pair.fileMark ? &*pair.copyMark : &*pair.fileMark;
    const FileMark now = MarkOf(copy);
    const MarkMatch toFirst = Compare(now, *first);
    const MarkMatch toOther = Compare(now, *other);
    if (toFirst == MarkMatch::Same || toOther == MarkMatch::Same) {
        return toFirst == MarkMatch::Same;
    }
    if (toFirst == MarkMatch::Copy && toOther == MarkMatch::Copy) {
        KOR_THROW("Cannot tell whether " + pair.file + " holds what it held before or after a change that was " +
                  "cut short: it and " + pair.copy + " were written at the same moment with the same size.");
    }
    return toFirst == MarkMatch::Copy;
}

// Exchanges back each pair of the set whose copy holds what its file held before; true when one did.
bool PutBackExchanges(const ChangeScope& scope, const std::string& directory, const std::string& set,
                      const std::set<std::uint64_t>& before) {
    const auto pairs = ExchangedPairs(scope, ChangeJournal::ExchangesFolder(directory, set));
    PutBackHalfExchange(pairs, ChangeJournal::SpareFile(directory));
    bool changed = false;
    for (const auto& pair : pairs) {
        struct stat copy {};
        if (!Examine(pair.copy, copy) || !S_ISREG(copy.st_mode) || !CopyHoldsFileBefore(pair, copy, before)) {
            continue;
        }
        if (FolderGone(pair.file)) {
            PassOver(pair.file);
            continue;
        }
        ExchangeFiles(pair.file, pair.copy, ChangeJournal::SpareFile(directory));
        changed = true;
    }
    return changed;
}

} // namespace

// Files and markers go first, as each holds the state from before the change whatever followed;
// then the exchanges, latest first, as each takes back one step from the state that the next
// left. Every entry goes once put back, those that know the files in their places (W, then K and
// A) after the others and the first last, so that a put-back that is cut off is judged and runs
// again from where it stopped.
bool PutBackRecord(const ChangeScope& scope, const std::string& directory, const std::vector<std::string>& names) {
    const std::string folder = ChangeFolder(directory);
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
                Unlink(folder + "/" + name);
            }
        }
    };
    bool changed = false;
    for (const auto& [entry, name] : entries) {
        if (kept(entry)) {
            changed = PutBackPath(scope, folder + "/" + name, entry) || changed;
        } else if (entry.checked && entry.identity && !scope.identity.empty()) {
            // The first entry of an exchange is a second name of the identity file too.
            RecordEntry identity;
            identity.kind = RecordEntry::Kind::Kept;
            identity.sequence = entry.sequence;
            identity.payload = EncodePath(RelativeInScope(scope, scope.identity));
            changed = PutBackPath(scope, folder + "/" + name, identity) || changed;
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
            changed = PutBackExchanges(scope, directory, entry.payload, before[entry.payload]) || changed;
            before.erase(entry.payload);
        }
        if (entry.sequence != 0) {
            Unlink(folder + "/" + name);
        }
    }
    remove(kept);
    for (const auto& [entry, name] : entries) {
        if (entry.sequence == 0) {
            Unlink(folder + "/" + name);
        }
    }
    return changed;
}

void RemoveEntries(const std::string& directory, const std::vector<std::string>& names) {
    std::vector<std::string> ordered = names;
    std::stable_partition(ordered.begin(), ordered.end(),
                          [](const std::string& name) { return ParseEntryName(name).sequence == 0; });
    for (const auto& name : ordered) {
        // A renamed entry that a record counts is the user's name now, and stays.
        if (ParseEntryName(name).kind != RecordEntry::Kind::Unknown) {
            Unlink(ChangeFolder(directory) + "/" + name);
        }
    }
}

std::map<std::string, std::vector<std::string>> RecordsIn(const std::string& root, const std::string& folder) {
    std::map<std::string, std::vector<std::string>> records;
    std::vector<std::string> others;
    for (const auto& name : RecordFolderNames(root, folder, "the record of a change")) {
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

std::vector<std::string> StraysIn(const std::string& root, const std::string& folder) {
    std::vector<std::string> strays;
    for (const auto& name : RecordFolderNames(root, folder, "the record of a change")) {
        if (name != restoringName && ParseEntryName(name).kind == RecordEntry::Kind::Unknown) {
            strays.push_back(name);
        }
    }
    return strays;
}

bool RecordStands(const std::string& record, const std::vector<std::string>& names) {
    return record.empty() || std::any_of(names.begin(), names.end(),
                                         [](const std::string& name) { return ParseEntryName(name).sequence == 0; });
}

} // namespace Kor::Sorn

namespace Kor::Sorn {

std::string SetAside(const std::string& directory) {
    const fs::path path(directory);
    const std::string name = path.filename().string();
    const bool hidden = !name.empty() && name.front() == '.';
    const std::string prefix =
        path.parent_path().string() + "/" + (hidden ? "." : "") + "Set-aside-" + (hidden ? name.substr(1) : name) + "-";
    for (int number = 0;; ++number) {
        const std::string aside = prefix + std::to_string(number);
        std::error_code error;
        RenameWithoutReplacing(directory, aside, error);
        if (!error) {
            return aside;
        }
        if (error != std::errc::file_exists) {
            KOR_THROW("Cannot set aside " + directory + " as " + aside + ": " + error.message() + ".");
        }
    }
}

} // namespace Kor::Sorn
