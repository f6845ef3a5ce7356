#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/String.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Sorn/Workspace/Recovery/ChangePutBack.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeRecordNames.h"
#include "Kor/Sorn/Workspace/Recovery/FileExchange.h"
#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

constexpr std::size_t longestName = 255;
// Each set of exchanges has a folder of its own beside the undo files, gone with them.
const std::string exchangesPrefix = "Exchanges-";

// Where records of an earlier form were kept once they stood.
std::string CommittedFolder(const std::string& directory) {
    return directory + "/Committed";
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The name of this program's records. Names left by a record of another program never pass for
// one of these; those that one of its own left are cleared before its next record (LeftBehind).
// The names repeat from record to record, so the system keeps no trace of each one it removed.
// A forked child, which starts with its parent's memory, makes a name of its own.
std::string recordName;

void ForgetRecordName() {
    recordName.clear();
}

const std::string& RecordName() {
    static const bool forgetInChildren = pthread_atfork(nullptr, nullptr, ForgetRecordName) == 0;
    static_cast<void>(forgetInChildren);
    if (recordName.empty()) {
        char text[17];
        std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(getpid()),
                      static_cast<unsigned>(std::random_device{}()));
        recordName = text;
    }
    return recordName;
}

// Whether a copy's size and time come so near its file's that a copy of the folders on a disk
// with a coarse clock (FAT keeps two seconds) could not tell the two apart.
bool TooNear(const FileMark& copy, const FileMark& file) {
    const auto time = [](const FileMark& mark) {
        return static_cast<std::int64_t>(mark.seconds) * 1'000'000'000 + static_cast<std::int64_t>(mark.nanoseconds);
    };
    const std::int64_t apart = time(copy) - time(file);
    return copy.size == file.size && apart < 2'000'000'000 && apart > -2'000'000'000;
}

// Moves the time of modification of a copy that is too near its file two seconds past the
// file's: nobody reads an undo copy's time. Nothing when that fails.
std::optional<FileMark> TellApart(const FileSystem::FolderHandle& folder, const std::string& copy,
                                  const FileMark& file) {
    const timespec modified{static_cast<time_t>(file.seconds) + 2, static_cast<long>(file.nanoseconds)};
    if (folder.SetModified(copy, modified) != 0) {
        return std::nullopt;
    }
    auto moved = ReadFileMark(folder, copy);
    if (moved && TooNear(*moved, file)) {
        return std::nullopt;
    }
    return moved;
}

// The mark and digest of the file at the path, named in its folder as held; none when the folder
// cannot be reached.
std::optional<FileMark> HeldMarkAndDigest(RecordFolders& folders, const std::string& path) {
    const auto entry = folders.EntryOf(path);
    return entry.folder == nullptr ? std::nullopt : ReadFileMarkAndDigest(*entry.folder, entry.name);
}

// Deletes a set's folder through the folder held that holds it, nothing behind a link.
void RemoveSetFolder(RecordFolders& folders, const std::string& folder) {
    const auto entry = folders.EntryOf(folder);
    folders.Forget(folder);
    if (entry.folder != nullptr) {
        DeleteTree(*entry.folder, entry.name);
    }
}

// The folders of the exchanges that a record names are reached through no link either: one on
// the way refuses the put-back before anything is put back. So is the spare name that an exchange
// cut off half-way leaves a file under, which the put-back would move into a pair's place.
void RequireExchangeFolders(RecordSite& site, const std::vector<std::string>& names) {
    const std::string what = "the exchanges of a change";
    bool exchanged = false;
    for (const auto& name : names) {
        const auto entry = ParseEntryName(name);
        if (entry.kind == RecordEntry::Kind::Exchanged) {
            site.folders.RecordFolder(ChangeJournal::ExchangesFolder(site.directory, entry.payload), what);
            exchanged = true;
        }
    }
    if (!exchanged) {
        return;
    }
    const FileSystem::FolderHandle* folder = site.folders.RecordFolder(site.directory, what);
    const std::string spare = ChangeJournal::SpareFile(site.directory);
    struct stat status {};
    if (folder != nullptr && folder->Status(fs::path(spare).filename().string(), status) == 0 &&
        S_ISLNK(status.st_mode)) {
        KOR_THROW("Cannot read " + what + " in " + site.directory + ": " + LinkCause(spare) + ".");
    }
}

// Whether a record may lie in the change directory: not when the directory, or a folder on the way
// to it, is missing or is a file, as nothing lies below those. Throws when a link or a folder that
// cannot be read keeps that from being told; a link above the directory (the temporary area, the
// projects) is named for what it is, as no record lies there.
bool MayHoldRecord(RecordFolders& folders, const std::string& directory) {
    FileSystem::WalkStop stop;
    if (folders.Folder(directory, stop) != nullptr) {
        return true;
    }
    if (stop.error == ENOENT || stop.error == ENOTDIR) {
        return false;
    }
    if (stop.path.size() < directory.size()) {
        KOR_THROW(CannotUse(directory, stop));
    }
    KOR_THROW("Cannot read the record of a change in " + ChangeFolder(directory) + ": " + StopCause(stop) + ".");
}

// Names of the earlier form that stood were kept in a folder of their own, which goes.
void RemoveCommitted(RecordFolders& folders, const std::string& directory) {
    FileSystem::WalkStop stop;
    const FileSystem::FolderHandle* folder = folders.Folder(directory, stop);
    const FileSystem::FolderHandle* committed = folders.Folder(CommittedFolder(directory), stop);
    std::vector<std::string> names;
    if (folder == nullptr || committed == nullptr || committed->Names(names) != 0) {
        return;
    }
    for (const auto& name : names) {
        committed->Unlink(name);
    }
    folder->RemoveFolder(fs::path(CommittedFolder(directory)).filename().string());
}

// The directories whose record this program could not put back.
std::mutex leftMutex;
std::set<std::string>& LeftDirectories() {
    static std::set<std::string> directories;
    return directories;
}

void SetLeft(const std::string& directory, bool left) {
    const std::lock_guard<std::mutex> lock(leftMutex);
    if (left) {
        LeftDirectories().insert(directory);
    } else {
        LeftDirectories().erase(directory);
    }
}

// The name of the spare copy of a file of that mark and digest; "" for a mark without a digest. A
// file that bears the mark but not the digest (written over in place with its size, its time set
// back) finds no spare by that name: the mark only rules a spare out cheaply, the bytes decide.
std::string SpareCopy(const FileMark& mark) {
    return mark.digest ? std::string(keepingName) + "~" + MarkText(mark) : std::string();
}

} // namespace

ChangeJournal::ChangeJournal(ChangeScope scope, std::string directory)
    : ChangeJournal(std::move(scope), std::move(directory), nullptr) {}

ChangeJournal::ChangeJournal(ChangeScope scope, std::string directory, RecordFolders& folders)
    : ChangeJournal(std::move(scope), std::move(directory), &folders) {}

ChangeJournal::ChangeJournal(ChangeScope scope, std::string directory, RecordFolders* folders)
    : m_scope(std::move(scope)), m_directory(std::move(directory)), m_folders(folders), m_record(RecordName()) {
    if (m_folders == nullptr) {
        m_ownFolders = std::make_unique<RecordFolders>(m_scope.root);
        m_folders = m_ownFolders.get();
    }
    if (LeftBehind(m_directory)) {
        PutBackLeft(m_scope, m_directory);
    }
    m_open = true;
}

ChangeJournal::~ChangeJournal() {
    if (!m_open) {
        return;
    }
    try {
        PutBack();
    } catch (const std::exception& error) {
        LOG(ERROR) << "Cannot put back a change that was cut short in " << EscapedControls(m_directory) << ": "
                   << EscapedControls(error.what())
                   << " It is put back when the project is next changed, opened or closed, or when the workspace "
                      "next starts.";
    }
}

bool ChangeJournal::PutBack() {
    if (!m_open) {
        return false;
    }
    bool changed = false;
    try {
        // The record's own files are put back in the folders that the change acted in.
        RecordSite site{m_scope, m_directory, *m_folders};
        changed = PutBackRecord(site, m_entries);
    } catch (...) {
        SetLeft(m_directory, true);
        throw;
    }
    m_open = false;
    // A change that failed leaves the directory as it found it.
    FileSystem::WalkStop stop;
    const FileSystem::FolderHandle* directory = m_madeFolder ? m_folders->Folder(m_directory, stop) : nullptr;
    if (directory != nullptr) {
        directory->RemoveFolder(fs::path(ChangeFolder(m_directory)).filename().string());
        m_folders->Forget(ChangeFolder(m_directory));
    }
    return changed;
}

std::string ChangeJournal::NextName(char kind, const std::string& payload) const {
    return EntryName(m_record, static_cast<std::int64_t>(m_entries.size()), kind, payload, m_identity);
}

std::optional<FileMark> ChangeJournal::IdentityToKeep() const {
    if (!m_entries.empty() || m_scope.identity.empty() || !InScope(m_scope, m_scope.identity)) {
        return std::nullopt;
    }
    // A project file that cannot be read now leaves the record without it; the change itself
    // then fails on it, as it would without a record.
    const auto entry = m_folders->EntryOf(m_scope.identity);
    struct stat status {};
    if (entry.folder == nullptr || entry.folder->Status(entry.name, status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    // With the digest of its bytes: the spare copy is taken for the file only when they match,
    // and a second name of the file itself, which a full disk leaves the record, tells by it
    // whether it still holds what it kept.
    const auto mark = ReadFileMarkAndDigest(*entry.folder, entry.name);
    return mark && mark->inode == status.st_ino ? mark : std::nullopt;
}

ChangeJournal::HeldEntry ChangeJournal::EntryOf(const std::string& path, const std::string& failed) const {
    const auto entry = m_folders->EntryOf(path);
    if (entry.folder != nullptr) {
        return {entry.folder, entry.name};
    }
    // A folder that is missing now may be made later in the change: it is looked for again then.
    m_folders->Forget(entry.stop.path.empty() ? path.substr(0, path.rfind('/')) : entry.stop.path);
    if (entry.stop.error == ENOENT) {
        return {nullptr, entry.name};
    }
    KOR_THROW(failed + ": " + StopCause(entry.stop) + ".");
}

const FileSystem::FolderHandle* ChangeJournal::RecordFolderHeld(int& error) const {
    const std::string folder = ChangeFolder(m_directory);
    FileSystem::WalkStop stop;
    const FileSystem::FolderHandle* held = m_folders->Folder(folder, stop);
    error = stop.error;
    if (held == nullptr) {
        m_folders->Forget(stop.path.empty() ? folder : stop.path);
        m_folders->Forget(folder);
    }
    if (stop.error == ELOOP) {
        KOR_THROW(CannotUse(folder, stop));
    }
    return held;
}

std::string ChangeJournal::Why(const Failure& failure) {
    if (failure.making) {
        return ", as the folder " + failure.path + " cannot be made: " + std::strerror(failure.error) + ".";
    }
    return " in " + failure.path + ": " + std::strerror(failure.error) + ".";
}

ChangeJournal::Failure ChangeJournal::MakeFolder() {
    const std::string folder = ChangeFolder(m_directory);
    // The change directory may be missing too: what cannot be made of it is named, the temporary
    // area when it may not be written, say.
    FileSystem::WalkStop stop;
    bool made = false;
    const FileSystem::FolderHandle* directory = m_folders->Made(m_directory, stop, made);
    if (directory == nullptr) {
        m_folders->Forget(stop.path.empty() ? m_directory : stop.path);
        if (stop.error == ELOOP) {
            KOR_THROW(CannotUse(folder, stop));
        }
        return {stop.error, stop.path.empty() ? m_directory : stop.path, true};
    }
    const int error = directory->MakeFolder(fs::path(folder).filename().string());
    m_folders->Forget(folder);
    if (error != 0) {
        return {error, folder, true};
    }
    m_madeFolder = true;
    return {};
}

ChangeJournal::Failure ChangeJournal::InFolder(const std::function<int()>& make) {
    const std::string folder = ChangeFolder(m_directory);
    int error = make();
    if (error != ENOENT) {
        return {error, folder, false};
    }
    // A missing source fails as a missing folder does: the folder that is there is no failure.
    if (const Failure made = MakeFolder(); made.error != 0 && made.error != EEXIST) {
        return made;
    }
    error = make();
    return {error, folder, false};
}

ChangeJournal::Failure ChangeJournal::Link(const std::string& source, const std::string& name,
                                           const std::string& failed) {
    const HeldEntry file = EntryOf(source, failed);
    return InFolder([&] {
        int error = 0;
        const FileSystem::FolderHandle* folder = RecordFolderHeld(error);
        if (folder == nullptr || file.folder == nullptr) {
            return folder == nullptr ? error : ENOENT;
        }
        return file.folder->Link(file.name, *folder, name);
    });
}

// The file that tells the folder is small, and the record's first entry keeps a copy of it: a
// second name of the file itself would change with it when that is written over in place (cat >,
// cp onto it) before the change replaces it, and the record would no longer hold what the file
// held. The copy is made under a name of its own and then takes the entry's, so that a crash leaves
// no first entry cut short. A change that stands leaves its copy as a spare (Commit), and the
// next change that finds the file as it was then takes a second name of that, which costs no more
// than one of the file. A disk without a free block for a copy gets a second name of the file
// itself, which needs none, so that a change of renames alone still runs there.
ChangeJournal::Failure ChangeJournal::KeepCopy(const std::string& source, const std::string& name, const FileMark& mark,
                                               const std::string& failed) {
    const HeldEntry file = EntryOf(source, failed);
    const std::string spare = SpareCopy(mark);
    bool copied = false;
    const Failure copying = InFolder([&] {
        int reaching = 0;
        const FileSystem::FolderHandle* folder = RecordFolderHeld(reaching);
        if (folder == nullptr || file.folder == nullptr) {
            return folder == nullptr ? reaching : ENOENT;
        }
        if (!spare.empty() && folder->Link(spare, *folder, name) == 0) {
            return 0;
        }
        std::error_code error;
        CopyWithItsTime(*file.folder, file.name, *folder, keepingName, error);
        // One that a crash left.
        if (error == std::errc::file_exists) {
            folder->Unlink(keepingName);
            CopyWithItsTime(*file.folder, file.name, *folder, keepingName, error);
        }
        if (!error) {
            if (const int renamed = folder->Rename(keepingName, *folder, name)) {
                error.assign(renamed, std::generic_category());
                folder->Unlink(keepingName);
            }
        }
        copied = !error;
        return error.value();
    });
    if (!copying.making && (copying.error == ENOSPC || copying.error == EDQUOT)) {
        return Link(source, name, failed);
    }
    if (copied) {
        m_copied = mark;
    }
    return copying;
}

ChangeJournal::Failure ChangeJournal::MakeMarker(const std::string& name) {
    return InFolder([&] {
        int error = 0;
        const FileSystem::FolderHandle* folder = RecordFolderHeld(error);
        if (folder == nullptr) {
            return error;
        }
        UniqueDescriptor marker;
        return folder->OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, marker, 0600);
    });
}

void ChangeJournal::Record(const std::string& path) {
    KOR_ASSERT(m_open);
    const std::string relative = RelativeInScope(m_scope, path);
    if (relative.empty()) {
        KOR_THROW("Cannot record " + path + ": it lies outside the folders of the change.");
    }
    if (m_recorded.count(path) > 0) {
        return;
    }
    const std::string failed = "Cannot record " + path + " before changing it";
    KeepIdentity(failed);
    if (m_recorded.count(path) == 0) {
        Keep(path, relative, failed);
    }
}

void ChangeJournal::Keep(const std::string& path, const std::string& relative, const std::string& failed) {
    // A file exchanged earlier in the change had its first state moved to the copy, which the
    // record keeps then, so that putting back gives the file what it held before the whole change.
    const auto exchanged = m_exchanged.find(path);
    const std::string& source = exchanged != m_exchanged.end() ? exchanged->second : path;
    const HeldEntry held = EntryOf(source, failed);
    struct stat status {};
    if (const int examining = held.folder == nullptr ? ENOENT : held.folder->Status(held.name, status)) {
        if (examining != ENOENT || exchanged != m_exchanged.end()) {
            KOR_THROW(failed + ": " + std::strerror(examining) + ".");
        }
        const std::string marker = NextName('A', EncodePath(relative));
        if (marker.size() > longestName) {
            KOR_THROW(failed + ": its name is too long.");
        }
        if (const Failure marking = MakeMarker(marker); marking.error != 0) {
            KOR_THROW(failed + Why(marking));
        }
        m_entries.push_back(marker);
        m_recorded.insert(path);
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        KOR_THROW(failed + ": it is a folder.");
    }
    const bool first = m_entries.empty() && m_identity && path == m_scope.identity;
    // The entry is mostly a second name of the very file, which the user may write over in place
    // before the change replaces it: the digest of its bytes tells then that it holds them no
    // longer. A name that the digest would make too long goes without it, as entries of earlier
    // versions did.
    FileMark mark = MarkOf(status);
    if (first && m_identity->inode == mark.inode) {
        mark.digest = m_identity->digest;
    } else if (S_ISREG(status.st_mode)) {
        if (const auto read = ReadFileMarkAndDigest(*held.folder, held.name); read && read->inode == mark.inode) {
            mark.digest = read->digest;
        }
    }
    std::string name = NextName('K', MarkedPath(mark, relative));
    if (name.size() > longestName && mark.digest) {
        mark.digest.reset();
        name = NextName('K', MarkedPath(mark, relative));
    }
    if (name.size() > longestName) {
        KOR_THROW(failed + ": its name is too long.");
    }
    const Failure linking = first ? KeepCopy(source, name, *m_identity, failed) : Link(source, name, failed);
    if (linking.error != 0) {
        if (linking.making || !LinksUnsupported(linking.error)) {
            KOR_THROW(failed + Why(linking));
        }
        // File systems without hard links (FAT, exFAT, some network shares) get a copy.
        if (const Failure made = MakeFolder(); made.error != 0 && made.error != EEXIST) {
            KOR_THROW(failed + Why(made));
        }
        int reaching = 0;
        const FileSystem::FolderHandle* folder = RecordFolderHeld(reaching);
        std::error_code copying(reaching != 0 ? reaching : 0, std::generic_category());
        if (folder != nullptr) {
            CopyWithItsTime(*held.folder, held.name, *folder, name, copying);
        }
        if (copying) {
            KOR_THROW(failed + " in " + ChangeFolder(m_directory) + ": " + copying.message() + ".");
        }
    }
    m_entries.push_back(name);
    m_recorded.insert(path);
}

void ChangeJournal::KeepIdentity(const std::string& failed) {
    m_identity = IdentityToKeep();
    if (!m_identity) {
        return;
    }
    try {
        Keep(m_scope.identity, RelativeInScope(m_scope, m_scope.identity), failed);
    } catch (...) {
        m_identity.reset();
        m_copied.reset();
        throw;
    }
}

void ChangeJournal::RecordExchanges(const std::string& folder,
                                    const std::vector<std::pair<std::string, std::string>>& pairs) {
    KOR_ASSERT(m_open);
    const auto fileByFile = [&] {
        for (const auto& [file, copy] : pairs) {
            Replacing(file, copy);
        }
    };
    const std::string sets = m_directory + "/" + exchangesPrefix;
    const std::string set = StartsWith(folder, sets) ? folder.substr(sets.size()) : "";
    if (pairs.empty() || set.empty() || set.find('/') != std::string::npos) {
        fileByFile();
        return;
    }
    // A file kept already holds its state from before the change; putting back an exchange of it
    // after that would exchange what is no longer there.
    std::vector<std::uint64_t> inodes;
    inodes.reserve(pairs.size());
    for (const auto& [file, copy] : pairs) {
        struct stat status {};
        const HeldEntry held =
            InScope(m_scope, file) ? EntryOf(file, "Cannot record the exchanges of " + folder) : HeldEntry{};
        if (held.folder == nullptr || m_recorded.count(file) > 0 || held.folder->Status(held.name, status) != 0 ||
            !S_ISREG(status.st_mode)) {
            fileByFile();
            return;
        }
        inodes.push_back(status.st_ino);
    }
    // The first entry of a record keeps the identity file; any file serves as the
    // one that the other entries of the set are names of.
    const auto identity = IdentityToKeep();
    const auto names =
        ExchangedNames(m_record, static_cast<std::int64_t>(m_entries.size()), inodes, set, longestName, identity);
    if (names.empty()) {
        fileByFile();
        return;
    }
    std::size_t made = 0;
    Failure failure;
    for (; made < names.size(); ++made) {
        failure = made == 0 && identity
                      ? KeepCopy(m_scope.identity, names[made], *identity, "Cannot record the exchanges of " + folder)
                      : Link(pairs.front().second, names[made], "Cannot record the exchanges of " + folder);
        if (failure.error != 0) {
            break;
        }
    }
    if (made == names.size()) {
        if (identity) {
            m_identity = identity;
            m_recorded.insert(m_scope.identity);
        }
        m_entries.insert(m_entries.end(), names.begin(), names.end());
        // A file exchanged again keeps the copy of its first exchange.
        m_exchanged.insert(pairs.begin(), pairs.end());
        return;
    }
    m_copied.reset();
    // Part of a set would put back only some of its pairs: the part made goes before anything is
    // recorded otherwise.
    int reaching = 0;
    const FileSystem::FolderHandle* record = made > 0 ? RecordFolderHeld(reaching) : nullptr;
    for (std::size_t i = 0; i < made; ++i) {
        const int error = record == nullptr ? reaching : record->Unlink(names[i]);
        if (error != 0) {
            m_entries.insert(m_entries.end(), names.begin() + static_cast<std::ptrdiff_t>(i),
                             names.begin() + static_cast<std::ptrdiff_t>(made));
            KOR_THROW("Cannot record the exchanges of " + folder + ": " + std::strerror(error) + ".");
        }
    }
    if (!failure.making && LinksUnsupported(failure.error)) {
        fileByFile();
        return;
    }
    KOR_THROW("Cannot record the exchanges of " + folder + Why(failure));
}

void ChangeJournal::Replacing(const std::string& path, const std::string& replacement) {
    Record(path);
    const std::string failed = "Cannot record " + replacement + " before it replaces " + path;
    const auto named = [&](const std::optional<FileMark>& mark) {
        if (!mark) {
            KOR_THROW(failed + ": " + std::strerror(errno) + ".");
        }
        std::string name = NextName('W', MarkedPath(*mark, RelativeInScope(m_scope, path)));
        if (name.size() > longestName) {
            KOR_THROW(failed + ": its name is too long.");
        }
        return name;
    };
    const HeldEntry held = EntryOf(replacement, failed);
    if (held.folder == nullptr) {
        errno = ENOENT;
    }
    // The digest of its bytes tells the file from one that the user writes over it in place before
    // the change stands, which bears its second name too; where there are no second names, the
    // mark tells the file, and the digest once its times are lost.
    const std::string name =
        named(held.folder == nullptr ? std::nullopt : ReadFileMarkAndDigest(*held.folder, held.name));
    Failure failure = Link(replacement, name, failed);
    if (failure.error != 0 && !failure.making && LinksUnsupported(failure.error)) {
        failure = MakeMarker(name);
    }
    if (failure.error != 0) {
        KOR_THROW(failed + Why(failure));
    }
    m_entries.push_back(name);
}

void ChangeJournal::Commit() {
    KOR_ASSERT(m_open);
    int reaching = 0;
    const FileSystem::FolderHandle* record = m_entries.empty() ? nullptr : RecordFolderHeld(reaching);
    if (!m_entries.empty()) {
        int error = reaching;
        if (record != nullptr) {
            // A copy of the project file made for this change ends the record as well by becoming
            // the spare, in place of one of an earlier state, when the change left that file as it was.
            const auto identity = m_copied ? m_folders->EntryOf(m_scope.identity) : RecordFolders::Entry{};
            const auto now = identity.folder != nullptr ? ReadFileMark(*identity.folder, identity.name) : std::nullopt;
            // Only a change that copied the project file has a mark to compare; reading an empty
            // optional would compare garbage.
            std::string spare;
            if (m_copied && now) {
                FileMark copied = *m_copied;
                copied.digest.reset();
                if (MarkText(*now) == MarkText(copied)) {
                    spare = SpareCopy(*m_copied);
                }
            }
            if (!spare.empty()) {
                RemoveSpareCopies(*record);
            }
            error =
                spare.empty() ? record->Unlink(m_entries.front()) : record->Rename(m_entries.front(), *record, spare);
        }
        if (error != 0) {
            KOR_THROW("Cannot complete the change recorded in " + m_directory + ": " + std::strerror(error) + ".");
        }
    }
    m_open = false;
    // The change stands whatever follows. The other names belong to no standing record now; one
    // that cannot go is removed before the next record here, whose names it would otherwise join.
    for (std::size_t i = 1; i < m_entries.size(); ++i) {
        const int error = record->Unlink(m_entries[i]);
        if (error != 0 && error != ENOENT) {
            LOG(WARNING) << "Cannot remove " << EscapedControls(ChangeFolder(m_directory) + "/" + m_entries[i])
                         << " of a change that stands: " << std::strerror(error) << ".";
            SetLeft(m_directory, true);
        }
    }
}

bool ChangeJournal::PutBackLeft(const ChangeScope& scope, const std::string& directory) {
    RecordFolders folders(scope.root);
    return PutBackLeft(scope, directory, folders);
}

bool ChangeJournal::PutBackLeft(const ChangeScope& scope, const std::string& directory, RecordFolders& folders) {
    RecordSite site{scope, directory, folders};
    if (!MayHoldRecord(folders, directory)) {
        SetLeft(directory, false);
        return false;
    }
    // Read before anything changes: a link on the way to the record leaves all as it is.
    auto records = RecordsIn(folders, ChangeFolder(directory));
    WarnOfStrays(ChangeFolder(directory), StraysIn(folders, ChangeFolder(directory)));
    RemoveCommitted(folders, directory);
    // Every standing record is judged before any is put back or set aside.
    std::vector<std::pair<std::string, std::vector<std::string>>> own;
    std::string other;
    for (auto& [record, names] : records) {
        if (!RecordStands(record, names)) {
            RemoveEntries(folders, directory, names);
            continue;
        }
        // A link in place of an exchanges folder is named as such, before the judging reads the
        // folder for what it holds.
        RequireExchangeFolders(site, names);
        const std::string title = record.empty() ? "of the earlier form" : record;
        const Ownership ownership = JudgeOwner(site, names);
        if (ownership.owner == Ownership::Owner::Gone) {
            LOG(WARNING) << "Deleting the record " << EscapedControls(title) << " of a change that was cut short in "
                         << EscapedControls(directory)
                         << " without putting it back: " << EscapedControls(ownership.reason);
            RemoveEntries(folders, directory, names);
        } else if (ownership.owner == Ownership::Owner::Other) {
            other = ownership.reason;
        } else {
            own.emplace_back(record, std::move(names));
        }
    }
    if (!other.empty()) {
        if (!own.empty()) {
            KOR_THROW("Cannot tell whether the change that was cut short in " + directory +
                      " belongs to the files in " + scope.owner + ": it holds records of them and of other files.");
        }
        const std::string aside = SetAside(folders, directory);
        LOG(WARNING) << "Setting aside the record of a change that was cut short in " << EscapedControls(directory)
                     << " without putting it back: " << EscapedControls(other) << " It is kept in "
                     << EscapedControls(aside) << ".";
        SetLeft(directory, false);
        return false;
    }
    if (!own.empty()) {
        LOG(WARNING) << "Putting back a change that was cut short in " << EscapedControls(directory) << ".";
    }
    for (const auto& [record, names] : own) {
        PutBackRecord(site, names);
    }
    SetLeft(directory, false);
    return !own.empty();
}

bool ChangeJournal::Left(const std::string& directory, const std::string& root) {
    RecordFolders folders(root);
    if (!MayHoldRecord(folders, directory)) {
        return false;
    }
    const auto records = RecordsIn(folders, ChangeFolder(directory));
    return std::any_of(records.begin(), records.end(),
                       [](const auto& record) { return RecordStands(record.first, record.second); });
}

bool ChangeJournal::IsSetAside(const std::string& name) {
    return StartsWith(name, "Set-aside-") || StartsWith(name, ".Set-aside-");
}

bool ChangeJournal::LeftBehind(const std::string& directory) {
    const std::lock_guard<std::mutex> lock(leftMutex);
    return LeftDirectories().count(directory) > 0;
}

std::string ChangeJournal::SpareFile(const std::string& directory) {
    return directory + "/temp";
}

std::string ChangeJournal::ExchangesFolder(const std::string& directory, const std::string& set) {
    return directory + "/" + exchangesPrefix + set;
}

bool ChangeJournal::NameExchanges(const ChangeScope& scope, const std::string& folder,
                                  const std::vector<std::pair<std::string, std::string>>& pairs) {
    RecordFolders folders(scope.root);
    return NameExchanges(scope, folder, pairs, folders);
}

bool ChangeJournal::NameExchanges(const ChangeScope& scope, const std::string& folder,
                                  const std::vector<std::pair<std::string, std::string>>& pairs,
                                  RecordFolders& folders) {
    std::vector<std::string> names;
    for (const auto& [file, copy] : pairs) {
        PairNames pair{RelativeInScope(scope, copy), RelativeInScope(scope, file), HeldMarkAndDigest(folders, file),
                       HeldMarkAndDigest(folders, copy)};
        if (pair.fileMark && pair.copyMark && TooNear(*pair.copyMark, *pair.fileMark)) {
            const auto digest = pair.copyMark->digest;
            const auto entry = folders.EntryOf(copy);
            pair.copyMark =
                entry.folder == nullptr ? std::nullopt : TellApart(*entry.folder, entry.name, *pair.fileMark);
            if (pair.copyMark) {
                pair.copyMark->digest = digest;
            }
        }
        // Without marks that differ, exchanges put back in a copy of the folders could not tell
        // the two files of a pair apart.
        if (pair.file.empty() || pair.copy.empty() || !pair.fileMark || !pair.copyMark) {
            return false;
        }
        names.push_back(PairName(pair));
        if (names.back().size() > longestName) {
            return false;
        }
    }
    RemoveSetFolder(folders, folder);
    FileSystem::WalkStop stop;
    bool made = false;
    const FileSystem::FolderHandle* set = folders.Made(folder, stop, made);
    for (const auto& name : names) {
        UniqueDescriptor entry;
        const int error = set == nullptr ? stop.error : set->OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, entry);
        if (error != 0) {
            LOG(WARNING) << "Cannot name the exchanges of " << EscapedControls(folder) << ": "
                         << (set == nullptr ? StopCause(stop) : std::strerror(error))
                         << ". They are recorded file by file.";
            RemoveSetFolder(folders, folder);
            return false;
        }
    }
    return true;
}

} // namespace Kor::Sorn
