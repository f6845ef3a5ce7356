#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Kor::Sorn {

// How a change's record names what it holds (see ChangeJournal.h). Everything a record says lies
// in the names of its entries, which need no data space and which file systems that journal
// their metadata keep in order.
//
// An entry is named "<record>-<sequence>-<kind>-<payload>": the record's own hexadecimal name,
// the entry's place in the record (0 is made first and removed last of a record that stands or is
// put back, so the record holds while it is there), and one of three kinds:
//   K  the payload is an encoded path; the entry is a second name of the file that the path held,
//   A  the payload is an encoded path; there was no file at the path,
//   X  the payload is "<numbers>-<set>": the inode numbers, hexadecimal and joined by dots, that
//      the files of a named set of exchanges held before they were exchanged with their copies.
// Entries "K-<path>" and "A-<path>" without record or sequence stand, all together, as one record.
//
// The first entry of a record made for a folder (ChangeScope::owner) names that folder too: its
// sequence reads "0@<inode>.<seconds>.<nanoseconds>", the folder's inode number and the time at
// which it was made, hexadecimal (0.0 where the file system keeps no such time). A folder made
// later under the same name differs in them, also where it takes the number of the one deleted.
// Records of the earlier form name no folder.

// A path relative to the workspace root as one file name: "%", "/" and "=" are written as their
// hexadecimal codes. Decoding gives "" for a name that is no such path of a place inside the root,
// as the names in the workspace may have been put there by another program.
std::string EncodePath(const std::string& relative);
std::string DecodePath(const std::string& name);

// What tells a folder from another one that took its name later.
struct FolderIdentity {
    std::uint64_t inode = 0;
    // When the folder was made; both 0 where the file system keeps no such time.
    std::uint64_t seconds = 0;
    std::uint64_t nanoseconds = 0;
};

struct RecordEntry {
    enum class Kind { Kept, Absent, Exchanged, Unknown };
    Kind kind = Kind::Unknown;
    // Empty for an entry of the earlier form, without record and sequence.
    std::string record;
    std::int64_t sequence = -1;
    // The encoded path (Kept, Absent) or the name of the set (Exchanged).
    std::string payload;
    std::vector<std::uint64_t> inodes;
    // The folder that the record was made for, named by its first entry.
    std::optional<FolderIdentity> folder;
};

// Kind Unknown for a name that is not one of an entry.
RecordEntry ParseEntryName(const std::string& name);
// The folder is named by the first entry alone, and only when given.
std::string EntryName(const std::string& record, std::int64_t sequence, char kind, const std::string& payload,
                      const std::optional<FolderIdentity>& folder);
// The names of the X entries, from the sequence on, that hold the numbers of the set, as many in
// each as a name of the longest length holds; none when a single number does not fit.
std::vector<std::string> ExchangedNames(const std::string& record, std::int64_t sequence,
                                        const std::vector<std::uint64_t>& inodes, const std::string& set,
                                        std::size_t longest, const std::optional<FolderIdentity>& folder);

// A pair of a named set of exchanges is named "<encoded copy>=<encoded file>", both relative to the
// root; false for a name that is not one.
std::string PairName(const std::string& copy, const std::string& file);
bool ParsePairName(const std::string& name, std::string& copy, std::string& file);

} // namespace Kor::Sorn
