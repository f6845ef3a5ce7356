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
#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeRecordNames.h"

namespace Kor::Sorn {

namespace {

// A file that a place may hold by the record: one that it keeps or that the change wrote, under
// its second name in the record's folder ("" for a file of a pair of exchanges, known by its mark
// alone), and its mark.
struct KnownFile {
    std::string entry;
    FileMark mark;
};

struct Place {
    std::string path;
    std::vector<KnownFile> known;
};

// What a place holds: nothing; a file that the record knows, beyond doubt or by a mark that a
// copy keeps (and a file of the same size written in the same tick bears too); or a file that
// the change did not know.
enum class Fit { Nothing, Proven, Fits, Unknown };

class Judgement {
public:
    Judgement(const ChangeScope& scope, const std::string& directory)
        : m_scope(scope), m_directory(directory), m_folder(ChangeFolder(directory)) {}

    void Read(const std::vector<std::string>& names);
    Ownership Verdict() const;

private:
    [[noreturn]] void Refuse(const std::string& why) const {
        KOR_THROW("Cannot put back the change that was cut short in " + m_directory + ": " + why);
    }
    [[noreturn]] void CannotTell(const std::string& path, int error) const {
        KOR_THROW("Cannot tell whether the change that was cut short in " + m_directory + " belongs to the files in " +
                  m_scope.owner + ": cannot read " + path + ": " + std::strerror(error) + ".");
    }
    Place& At(const std::string& path);
    void CheckKept(const std::string& entry, const FileMark& mark, const std::string& place) const;
    void ReadExchanges(const std::string& set);
    Fit Judge(const Place& place) const;
    UniqueDescriptor OpenToRead(const std::string& path) const;
    bool SameContents(const std::string& a, const std::string& b) const;
    enum class Bytes { NotHeld, Same, Other };
    Bytes HeldBytes(const KnownFile& known, const std::string& path, const struct stat& now) const;

    const ChangeScope& m_scope;
    const std::string& m_directory;
    const std::string m_folder;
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

UniqueDescriptor Judgement::OpenToRead(const std::string& path) const {
    return UniqueDescriptor(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// A kept file that is no longer in its place is what the put-back gives that place: one that was
// emptied or cut, or that the engine cannot read, would leave the place broken. One that is
// still in its place is judged as that place's file.
void Judgement::CheckKept(const std::string& entry, const FileMark& mark, const std::string& place) const {
    const std::string kept = entry + ", which keeps what " + place + " held before the change,";
    struct stat status {};
    if (lstat(entry.c_str(), &status) != 0) {
        Refuse(kept + " cannot be read: " + std::strerror(errno) + ".");
    }
    struct stat now {};
    if (lstat(place.c_str(), &now) == 0 && now.st_dev == status.st_dev && now.st_ino == status.st_ino) {
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        Refuse(kept + " is no longer a file.");
    }
    if (static_cast<std::uint64_t>(status.st_size) != mark.size) {
        Refuse(kept + " holds " + std::to_string(status.st_size) + " bytes where it kept " + std::to_string(mark.size) +
               ".");
    }
    if (!OpenToRead(entry).IsOpen()) {
        Refuse(kept + " cannot be read: " + std::strerror(errno) + ".");
    }
}

void Judgement::ReadExchanges(const std::string& set) {
    if (!m_sets.insert(set).second) {
        return;
    }
    const std::string folder = ChangeJournal::ExchangesFolder(m_directory, set);
    struct stat status {};
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        Refuse("the exchanges that its record names, in " + folder + ", are gone.");
    }
    auto pairs = ExchangedPairs(m_scope, folder);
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
        const std::string path = m_folder + "/" + name;
        // The first entry is a second name of the identity file.
        if (entry.identity && entry.kind != RecordEntry::Kind::Kept && !m_scope.identity.empty()) {
            CheckKept(path, *entry.identity, m_scope.identity);
            At(m_scope.identity).known.push_back({path, *entry.identity});
            m_held.push_back({path, *entry.identity});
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
            if (entry.kind == RecordEntry::Kind::Kept) {
                CheckKept(path, *entry.mark, place);
            }
            At(place).known.push_back({path, *entry.mark});
            m_held.push_back({path, *entry.mark});
        }
    }
}

bool Judgement::SameContents(const std::string& a, const std::string& b) const {
    UniqueDescriptor files[2];
    for (std::size_t i = 0; i < 2; ++i) {
        files[i] = OpenToRead(i == 0 ? a : b);
        if (!files[i].IsOpen()) {
            CannotTell(i == 0 ? a : b, errno);
        }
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
                    CannotTell(i == 0 ? a : b, errno);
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

// Whether the place's file holds the bytes of a known file, where the record holds them: the
// entry is a second name of that file (a W entry where there are no second names is an empty
// file, no copy of it). On a coarse clock a file of another project, of the same size and written
// in the same tick, bears a known mark too, and only its bytes tell it apart.
Judgement::Bytes Judgement::HeldBytes(const KnownFile& known, const std::string& path, const struct stat& now) const {
    struct stat held {};
    if (known.entry.empty() || lstat(known.entry.c_str(), &held) != 0 || !S_ISREG(held.st_mode) ||
        static_cast<std::uint64_t>(held.st_size) != known.mark.size) {
        return Bytes::NotHeld;
    }
    return held.st_size == now.st_size && SameContents(known.entry, path) ? Bytes::Same : Bytes::Other;
}

// Whether a place's file that bears a known mark is that file beyond doubt: its time to the
// nanosecond, which a file of the same size written since would not have. On a clock of whole
// seconds or coarser, or after a copier that moved the time, another project's file of the same
// size written in the same tick bears the mark too.
bool Proves(const FileMark& file, const FileMark& mark) {
    return file.seconds == mark.seconds && file.nanoseconds == mark.nanoseconds && file.nanoseconds % 1000 != 0;
}

Fit Judgement::Judge(const Place& place) const {
    struct stat now {};
    if (lstat(place.path.c_str(), &now) != 0) {
        if (errno == ENOENT) {
            return Fit::Nothing;
        }
        CannotTell(place.path, errno);
    }
    if (!S_ISREG(now.st_mode)) {
        return Fit::Unknown;
    }
    const FileMark mark = MarkOf(now);
    for (const auto& known : m_held) {
        struct stat held {};
        // The very file, unless written over in place since.
        if (lstat(known.entry.c_str(), &held) == 0 && held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
            return mark.size == known.mark.size ? Fit::Proven : Fit::Unknown;
        }
    }
    bool marked = false;
    for (const auto* files : {&m_held, &m_exchanged, &place.known}) {
        for (const auto& known : *files) {
            if (Compare(mark, known.mark) != MarkMatch::Other) {
                if (Proves(mark, known.mark)) {
                    return Fit::Proven;
                }
                // A known file that the record holds no bytes of is taken by its mark.
                marked = marked || HeldBytes(known, place.path, now) != Bytes::Other;
            }
        }
    }
    // The bytes of the file that tells the folder tell the project; those of a scan or a cache
    // may be another project's as well. A copy made without its times still holds the bytes that
    // the record holds.
    const bool identity = place.path == m_scope.identity;
    if (marked && !identity) {
        return Fit::Fits;
    }
    for (const auto& known : place.known) {
        if (HeldBytes(known, place.path, now) == Bytes::Same) {
            return identity ? Fit::Proven : Fit::Fits;
        }
    }
    if (marked) {
        return Fit::Fits;
    }
    return Fit::Unknown;
}

Ownership Judgement::Verdict() const {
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
    Refuse(unknown + " holds a file that the change neither found nor wrote, while the other files that it "
                     "names are the change's own.");
}

} // namespace

Ownership JudgeByFiles(const ChangeScope& scope, const std::string& directory, const std::vector<std::string>& names) {
    Judgement judgement(scope, directory);
    judgement.Read(names);
    return judgement.Verdict();
}

} // namespace Kor::Sorn
