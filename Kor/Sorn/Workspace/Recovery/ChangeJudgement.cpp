#include "Kor/Sorn/Workspace/Recovery/ChangeJudgement.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeRecordNames.h"
#include "Kor/Sorn/Workspace/Recovery/ContentDigest.h"

namespace Kor::Sorn {

using FileSystem::FolderHandle;

namespace {

// A file that a place may hold by the record: one that it keeps or that the change wrote, under
// its second name in the record's folder ("" for a file of a pair of exchanges, known by its mark
// alone), and its mark.
struct KnownFile {
    std::string entry;
    FileMark mark;
    // Whether the change wrote it (a W entry), rather than found it.
    bool written = false;
};

struct Place {
    std::string path;
    std::vector<KnownFile> known;
};

// What a place holds: nothing; a file that the record knows, beyond doubt or by a mark or bytes
// that a copy keeps (and another project's file of the same size written in the same tick, or of
// the same bytes, bears too); or a file that the change did not know.
enum class Fit { Nothing, Proven, Fits, Unknown };

constexpr int readingFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

class Judgement {
public:
    explicit Judgement(RecordSite& site)
        : m_site(site), m_scope(site.scope), m_folder(ChangeFolder(site.directory)),
          m_record(site.folders.RecordFolder(m_folder, "the record of a change")) {}

    void Read(const std::vector<std::string>& names);
    Ownership Verdict();

private:
    // A place's file as the judging reads it.
    struct Found {
        RecordFolders::Entry at;
        struct stat status {};
        std::optional<std::uint64_t> digest;
    };

    [[noreturn]] void Refuse(const std::string& why) const {
        KOR_THROW("Cannot put back the change that was cut short in " + m_site.directory + ": " + why);
    }
    [[noreturn]] void CannotTell(const std::string& path, const std::string& cause) const {
        KOR_THROW("Cannot tell whether the change that was cut short in " + m_site.directory +
                  " belongs to the files in " + m_scope.owner + ": cannot read " + path + ": " + cause + ".");
    }
    Place& At(const std::string& path);
    bool CheckKept(const std::string& entry, const FileMark& mark, const std::string& place);
    bool WrittenOverSince(const KnownFile& known, Found& found) const;
    bool GivesAfter(const Place& place, const Found& found) const;
    bool BearsItsBytes(const KnownFile& known, Found& found) const;
    void ReadExchanges(const std::string& set);
    Fit Judge(const Place& place);
    bool SameContents(const std::string& entry, const Found& found) const;
    bool HoldsBytes(const KnownFile& known) const;
    enum class Bytes { NotHeld, Same, Other };
    Bytes HeldBytes(const KnownFile& known, const Found& found) const;
    bool SameDigest(const KnownFile& known, Found& found) const;

    RecordSite& m_site;
    const ChangeScope& m_scope;
    const std::string m_folder;
    const FolderHandle* m_record;
    // Every file that the record holds under a second name: whatever place holds one of them
    // holds the change's own, as an exchange between recorded places leaves them.
    std::vector<KnownFile> m_held;
    // The places in the order that the record names them, each with the files that the record
    // knows of it.
    std::vector<Place> m_places;
    // The marks of the files of every exchanged pair: sets that share a place pass files from
    // one pair's places to another's, so any place of them may hold any of those files.
    std::vector<KnownFile> m_exchanged;
    std::map<std::string, std::size_t> m_index;
    // Places where there was no file: the change may have made any there.
    std::set<std::string> m_made;
    std::set<std::string> m_sets;
};

Place& Judgement::At(const std::string& path) {
    const auto [position, added] = m_index.emplace(path, m_places.size());
    if (added) {
        m_places.push_back({path, {}});
    }
    return m_places[position->second];
}

// A kept file that is no longer in its place is what the put-back gives that place: one that was
// emptied or cut, or that the engine cannot read, would leave the place broken. One that is
// still in its place is judged as that place's file. A kept entry that is a second name of a file
// written over in place since, and then moved out of the project as a refusal asks, holds the
// user's bytes, under their other name: it keeps nothing of the place any more, and neither proves
// nor gives anything; the put-back gives that place the file that the change wrote for it, where
// one proves itself, and leaves the user's file where they moved it. False for such an entry.
bool Judgement::CheckKept(const std::string& entry, const FileMark& mark, const std::string& place) {
    const std::string kept = m_folder + "/" + entry + ", which keeps what " + place + " held before the change,";
    struct stat status {};
    if (const int error = m_record->Status(entry, status)) {
        Refuse(kept + " cannot be read: " + std::strerror(error) + ".");
    }
    const auto at = m_site.folders.EntryOf(place);
    struct stat now {};
    if (at.folder != nullptr && at.folder->Status(at.name, now) == 0 && now.st_dev == status.st_dev &&
        now.st_ino == status.st_ino) {
        return true;
    }
    if (!S_ISREG(status.st_mode)) {
        Refuse(kept + " is no longer a file.");
    }
    UniqueDescriptor file;
    if (const int error = m_record->OpenFile(entry, readingFlags, file)) {
        Refuse(kept + " cannot be read: " + std::strerror(error) + ".");
    }
    if (HoldsNamedFile(*m_record, entry, mark)) {
        return true;
    }
    // Only a file with a name besides the entry's is someone else's; the record's own entry,
    // emptied or cut, is all there is of what it held, and stays with its record.
    if (status.st_nlink > 1) {
        return false;
    }
    if (static_cast<std::uint64_t>(status.st_size) != mark.size) {
        Refuse(kept + " holds " + std::to_string(status.st_size) + " bytes where it kept " + std::to_string(mark.size) +
               ".");
    }
    Refuse(kept + " holds other bytes than it kept.");
}

void Judgement::ReadExchanges(const std::string& set) {
    if (!m_sets.insert(set).second) {
        return;
    }
    const std::string folder = ChangeJournal::ExchangesFolder(m_site.directory, set);
    if (m_site.folders.RecordFolder(folder, "the exchanges of a change") == nullptr) {
        Refuse("the exchanges that its record names, in " + folder + ", are gone.");
    }
    auto pairs = ExchangedPairs(m_site, folder);
    std::sort(pairs.begin(), pairs.end(), [](const PairNames& a, const PairNames& b) {
        return std::tie(a.file, a.copy) < std::tie(b.file, b.copy);
    });
    for (const auto& pair : pairs) {
        // Pairs of an earlier form tell nothing of their files but their numbers, which a file
        // of another folder may have taken since.
        if (!pair.fileMark || !pair.copyMark) {
            continue;
        }
        for (const auto* path : {&pair.file, &pair.copy}) {
            At(*path);
        }
        m_exchanged.push_back({"", *pair.fileMark});
        m_exchanged.push_back({"", *pair.copyMark});
    }
}

void Judgement::Read(const std::vector<std::string>& names) {
    if (m_record == nullptr) {
        Refuse("its record is gone.");
    }
    std::vector<std::pair<RecordEntry, std::string>> entries;
    for (const auto& name : names) {
        entries.emplace_back(ParseEntryName(name), name);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first.sequence < b.first.sequence; });
    // A record is judged whole or not at all.
    for (const auto& [entry, name] : entries) {
        if (entry.kind == RecordEntry::Kind::Damaged || !entry.checked) {
            Refuse("its entry " + m_folder + "/" + name + " was renamed since the change made it.");
        }
    }
    for (const auto& [entry, name] : entries) {
        // The first entry keeps the identity file, as a copy or a second name.
        if (entry.identity && entry.kind != RecordEntry::Kind::Kept && !m_scope.identity.empty()) {
            Place& identity = At(m_scope.identity);
            if (CheckKept(name, *entry.identity, m_scope.identity)) {
                identity.known.push_back({name, *entry.identity});
                m_held.push_back({name, *entry.identity});
            }
        }
        if (entry.kind == RecordEntry::Kind::Exchanged) {
            ReadExchanges(entry.payload);
            continue;
        }
        // Names of places outside the change's folders, which another program may have put
        // there, reach no file; the put-back passes them over.
        const std::string place = PlaceInScope(m_scope, DecodePath(entry.payload));
        if (place.empty()) {
            continue;
        }
        if (entry.kind == RecordEntry::Kind::Absent) {
            m_made.insert(place);
        } else if (entry.kind == RecordEntry::Kind::Kept || entry.kind == RecordEntry::Kind::Written) {
            if (entry.kind == RecordEntry::Kind::Kept && !CheckKept(name, *entry.mark, place)) {
                At(place);
                continue;
            }
            const bool written = entry.kind == RecordEntry::Kind::Written;
            At(place).known.push_back({name, *entry.mark, written});
            m_held.push_back({name, *entry.mark, written});
        }
    }
}

bool Judgement::SameContents(const std::string& entry, const Found& found) const {
    UniqueDescriptor files[2];
    if (const int error = m_record->OpenFile(entry, readingFlags, files[0])) {
        CannotTell(m_folder + "/" + entry, std::strerror(error));
    }
    if (const int error = found.at.folder->OpenFile(found.at.name, readingFlags, files[1])) {
        CannotTell(found.at.folder->PathOf(found.at.name), std::strerror(error));
    }
    constexpr std::size_t block = 1 << 16;
    std::string blocks[2] = {std::string(block, '\0'), std::string(block, '\0')};
    for (;;) {
        std::size_t lengths[2] = {0, 0};
        for (std::size_t i = 0; i < 2; ++i) {
            // Reads a whole block unless the file ends first.
            while (lengths[i] < block) {
                const ssize_t read = ::read(files[i].Get(), blocks[i].data() + lengths[i], block - lengths[i]);
                if (read < 0 && errno == EINTR) {
                    continue;
                }
                if (read < 0) {
                    CannotTell(i == 0 ? m_folder + "/" + entry : found.at.folder->PathOf(found.at.name),
                               std::strerror(errno));
                }
                if (read == 0) {
                    break;
                }
                lengths[i] += static_cast<std::size_t>(read);
            }
        }
        if (lengths[0] != lengths[1] || blocks[0].compare(0, lengths[0], blocks[1], 0, lengths[1]) != 0) {
            return false;
        }
        if (lengths[0] < block) {
            return true;
        }
    }
}

// Whether the record holds the bytes of a known file: its entry is a second name or a copy of that
// file (a W entry where there are no second names is an empty file, no copy of it).
bool Judgement::HoldsBytes(const KnownFile& known) const {
    struct stat held {};
    return !known.entry.empty() && m_record->Status(known.entry, held) == 0 && S_ISREG(held.st_mode) &&
           static_cast<std::uint64_t>(held.st_size) == known.mark.size;
}

// Whether the place's file holds the bytes of a known file, where the record holds them. On a
// coarse clock a file of another project, of the same size and written in the same tick, bears a
// known mark too, and only its bytes tell it apart.
Judgement::Bytes Judgement::HeldBytes(const KnownFile& known, const Found& found) const {
    if (!HoldsBytes(known)) {
        return Bytes::NotHeld;
    }
    return known.mark.size == static_cast<std::uint64_t>(found.status.st_size) && SameContents(known.entry, found)
               ? Bytes::Same
               : Bytes::Other;
}

// Whether the place's file bears the digest that the record took of a known file's bytes, where
// it holds no second name of that file to read them from; read once per place.
bool Judgement::SameDigest(const KnownFile& known, Found& found) const {
    if (!known.mark.digest || known.mark.size != static_cast<std::uint64_t>(found.status.st_size)) {
        return false;
    }
    if (!found.digest) {
        UniqueDescriptor file;
        const std::string path = found.at.folder->PathOf(found.at.name);
        if (const int error = found.at.folder->OpenFile(found.at.name, readingFlags, file)) {
            CannotTell(path, std::strerror(error));
        }
        found.digest = DigestOf(file.Get());
        if (!found.digest) {
            CannotTell(path, std::strerror(errno));
        }
    }
    return *found.digest == *known.mark.digest;
}

// Whether a place's file that bears a known mark is that file beyond doubt: its time to the
// nanosecond, which a file of the same size written since would not have. On a clock of whole
// seconds or coarser, or after a copier that moved the time, another project's file of the same
// size written in the same tick bears the mark too.
bool Proves(const FileMark& file, const FileMark& mark) {
    return file.seconds == mark.seconds && file.nanoseconds == mark.nanoseconds && file.nanoseconds % 1000 != 0;
}

// Whether the very file that an entry names was written over in place since: to another size, or
// to bytes of another digest than the record took of it, whatever its time. Entries of earlier
// versions took none and know it by its size alone, as they did.
bool Judgement::WrittenOverSince(const KnownFile& known, Found& found) const {
    return static_cast<std::uint64_t>(found.status.st_size) != known.mark.size ||
           (known.mark.digest && !SameDigest(known, found));
}

// Whether the record holds, beside the place's file, a file that the change wrote for the place
// and that still proves itself by its bytes: what the place gets once its file is moved out.
bool Judgement::GivesAfter(const Place& place, const Found& found) const {
    return std::any_of(place.known.begin(), place.known.end(), [&](const KnownFile& known) {
        struct stat status {};
        return known.written && m_record->Status(known.entry, status) == 0 &&
               !(status.st_dev == found.status.st_dev && status.st_ino == found.status.st_ino) &&
               HoldsNamedFile(*m_record, known.entry, known.mark);
    });
}

// Whether a file that bears a known mark holds that file's bytes too: by the digest where the
// record took one, else by the bytes that it holds of it; a file that the record knows by neither
// (pairs of earlier versions) has its mark alone to tell. A time set back to the nanosecond (touch
// -r, a copier that keeps dates) proves nothing of the bytes.
bool Judgement::BearsItsBytes(const KnownFile& known, Found& found) const {
    if (known.mark.digest) {
        return SameDigest(known, found);
    }
    return HeldBytes(known, found) != Bytes::Other;
}

Fit Judgement::Judge(const Place& place) {
    Found found;
    found.at = m_site.folders.EntryOf(place.path);
    if (found.at.folder == nullptr) {
        if (found.at.stop.error == ENOENT) {
            return Fit::Nothing;
        }
        CannotTell(place.path, StopCause(found.at.stop));
    }
    if (const int error = found.at.folder->Status(found.at.name, found.status)) {
        if (error == ENOENT) {
            return Fit::Nothing;
        }
        CannotTell(place.path, std::strerror(error));
    }
    if (!S_ISREG(found.status.st_mode)) {
        return Fit::Unknown;
    }
    const FileMark mark = MarkOf(found.status);
    const auto& held = m_held;
    const auto& exchanged = m_exchanged;
    // 1. The very file, unless written over in place since.
    for (const auto& known : m_held) {
        struct stat status {};
        if (m_record->Status(known.entry, status) != 0 || status.st_dev != found.status.st_dev ||
            status.st_ino != found.status.st_ino) {
            continue;
        }
        if (!WrittenOverSince(known, found)) {
            return Fit::Proven;
        }
        // The user's bytes in a file that the change wrote would go with it. Those in the very file
        // that the change found, before it replaced it, leave the record nothing of what the file
        // held: moved out, the place would get back only what the change wrote for it, where that
        // proves itself. Where the record holds no such file, the user's file is all there is of
        // the place, and stays as it is, as the put-back leaves the file that the change found.
        if (known.written || GivesAfter(place, found)) {
            return Fit::Unknown;
        }
        return Fit::Proven;
    }
    // 2. A mark to the nanosecond, where the file bears the bytes of the file that the mark names.
    for (const auto* files : {&held, &exchanged, &place.known}) {
        for (const auto& known : *files) {
            if (Compare(mark, known.mark) != MarkMatch::Other && Proves(mark, known.mark) &&
                BearsItsBytes(known, found)) {
                return Fit::Proven;
            }
        }
    }
    // 3. The bytes that the record holds: of the files of this place whatever their times, and of
    // those of other places whose marks the file bears, as an exchange between recorded places
    // leaves them. Those of the file that tells the folder tell the project; those of a scan or a
    // cache may be another project's as well.
    const bool identity = place.path == m_scope.identity;
    for (const auto& known : place.known) {
        if (HeldBytes(known, found) == Bytes::Same) {
            return identity ? Fit::Proven : Fit::Fits;
        }
    }
    for (const auto& known : held) {
        if (Compare(mark, known.mark) != MarkMatch::Other && HeldBytes(known, found) == Bytes::Same) {
            return Fit::Fits;
        }
    }
    // 4. The digests, whatever the times.
    for (const auto* files : {&exchanged, &place.known}) {
        for (const auto& known : *files) {
            if (SameDigest(known, found)) {
                return Fit::Fits;
            }
        }
    }
    // A mark on a coarser clock, or moved by a copier, decides only for a file that the record
    // knows neither by bytes nor by a digest, as records of an earlier version knew pairs.
    for (const auto* files : {&held, &exchanged, &place.known}) {
        for (const auto& known : *files) {
            if (!known.mark.digest && !HoldsBytes(known) && Compare(mark, known.mark) != MarkMatch::Other) {
                return Fit::Fits;
            }
        }
    }
    return Fit::Unknown;
}

Ownership Judgement::Verdict() {
    std::size_t own = 0;
    std::string unknown;
    const std::string owner = m_scope.owner + "/";
    for (const auto& place : m_places) {
        // Files beside the folder, as undo copies in the temporary area, belong to whoever opened
        // the project there last, and tell nothing of the folder.
        if (m_made.count(place.path) > 0 ||
            (!m_scope.owner.empty() && place.path.compare(0, owner.size(), owner) != 0)) {
            continue;
        }
        const Fit fit = Judge(place);
        if (fit == Fit::Proven) {
            ++own;
        } else if (fit == Fit::Unknown && unknown.empty()) {
            unknown = place.path;
        }
    }
    if (unknown.empty()) {
        return {};
    }
    if (own == 0) {
        return {Ownership::Owner::Other, "it was made for other files than those in " + m_scope.owner + ", where " +
                                             unknown +
                                             " holds a file that the change neither found nor wrote, "
                                             "and no file proves to be the change's own."};
    }
    const std::string folder = m_scope.owner.empty() ? "its folder" : m_scope.owner;
    Refuse(unknown +
           " holds a file that the change neither found nor wrote, while the other files that it "
           "names are the change's own. Move that file out of " +
           folder + " and open the project again: the change is then put back, and the file stays where you moved it.");
}

} // namespace

Ownership JudgeByFiles(RecordSite& site, const std::vector<std::string>& names) {
    Judgement judgement(site);
    judgement.Read(names);
    return judgement.Verdict();
}

} // namespace Kor::Sorn
