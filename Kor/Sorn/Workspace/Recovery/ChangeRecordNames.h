#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Kor::Sorn {

// How a change's record names what it holds; ChangeRecord.h tells what the entries mean and how
// they are judged. Everything a record says lies in the names of its entries, which need no data
// space and which file systems that journal their metadata keep in order.
//
// An entry is named "<record>-<sequence>-<kind><check>-<payload>": the record's own hexadecimal
// name, the entry's place in the record (0 is made first and removed last of a record that stands
// or is put back, so the record holds while it is there), one of the four kinds below, and eight
// hexadecimal digits that check the rest of the name, so that an entry renamed by hand (a file
// manager names a second copy "<name> (1)") is never read as one that the change made:
//   K  the payload is "<mark>-<encoded path>": the entry is a second name of the file that the
//      path held, whose mark (below) it bore then,
//   A  the payload is an encoded path; there was no file at the path,
//   W  the payload is "<mark>-<encoded path>": the entry is a second name of a file that the
//      change is about to put at the path, of that mark, or an empty file where the file system
//      has no second names,
//   X  the payload is "<numbers>-<set>": the inode numbers, hexadecimal and joined by dots, that
//      the files of a named set of exchanges held before they were exchanged with their copies.
// A record made for a folder keeps the file that tells that folder (ChangeScope::identity, the
// project file) first: its entry 0 keeps that file (a second name of a copy of it, or of the file
// itself, ChangeRecord.h tells when), whose mark its sequence names, "0~<mark>", and is of the kind
// K for it, or X (an exchange's entry needs some file to be a name of).
//
// Records of the earlier forms, which the previous versions left, carry no check; their K and A
// payloads are bare encoded paths, and
//   I  the payload is the mark of a file that the change is about to put in the place of the
//      file that tells its folder.
// Their first entry's sequence reads "0~<mark>", the mark of the folder's identity file when the
// record began, or "0@<inode>.<seconds>.<nanoseconds>", the folder's own inode number and time of
// making, or names no folder at all. Entries "K-<path>" and "A-<path>" without record or sequence
// stand, all together, as one record.
//
// A file's mark is "<inode>.<size>.<seconds>.<nanoseconds>", hexadecimal: its inode number, its
// size and the time of its last modification. Copies of a folder made with their times (cp -a,
// rsync -a, a restored backup) keep the size and time, not the number, the time cut to the step of
// the clock of the disk that they are on, or a microsecond off where the copier set it from
// seconds in floating point; a file that another program wrote has other ones. Where the record
// holds no second name of the file, to read its bytes from, in K and W entries, whose second name
// is the very file that the user may write over in place, and in the identity file's mark of entry
// 0, the mark goes on with ".<digest>", the digest of the file's bytes (ContentDigest.h): a copy
// made without its times, or the file touched, keeps that, and a file written over in place does
// not. A K entry whose name the digest would make longer than a name may be goes without it.

// A path relative to the workspace root as one file name: "%", "/" and "=" are written as their
// hexadecimal codes. Decoding gives "" for a name that is no such path of a place inside the root,
// as the names in the workspace may have been put there by another program.
std::string EncodePath(const std::string& relative);
std::string DecodePath(const std::string& name);

// What tells a file from another one: see the mark above.
struct FileMark {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t seconds = 0;
    std::uint64_t nanoseconds = 0;
    std::optional<std::uint64_t> digest = std::nullopt;
};

// How a file compares with a mark: the same file, a copy of it that kept its size and time of
// modification (cut to the step of its file system's clock where that is coarser, or off by the
// rounding of a time in floating-point seconds), or another file. Digests are not compared here.
enum class MarkMatch { Same, Copy, Other };
MarkMatch Compare(const FileMark& file, const FileMark& mark);

std::string MarkText(const FileMark& mark);
std::optional<FileMark> ParseMark(const std::string& text);

// What told a folder from another one that took its name later, in records of an earlier form.
struct FolderIdentity {
    std::uint64_t inode = 0;
    // When the folder was made; both 0 where the file system keeps no such time.
    std::uint64_t seconds = 0;
    std::uint64_t nanoseconds = 0;
};

struct RecordEntry {
    // Damaged: a name of a record's entry whose check fails, renamed since the change made it.
    enum class Kind { Kept, Absent, Exchanged, Identity, Written, Damaged, Unknown };
    Kind kind = Kind::Unknown;
    // Whether the name carries a check, as entries of the present form do.
    bool checked = false;
    // Empty for an entry of the earlier form, without record and sequence.
    std::string record;
    std::int64_t sequence = -1;
    // The encoded path (Kept, Absent, Written), the name of the set (Exchanged) or the mark
    // (Identity).
    std::string payload;
    // The mark of the file that a checked Kept entry keeps, or that a Written entry names.
    std::optional<FileMark> mark;
    std::vector<std::uint64_t> inodes;
    // The identity file's mark, named by the first entry (of the sequence "0~") or by an Identity
    // entry. A checked first entry that names it keeps that file.
    std::optional<FileMark> identity;
    // The folder that a record of an earlier form was made for, named by its first entry.
    std::optional<FolderIdentity> folder;
};

// Kind Unknown for a name that is not one of an entry.
RecordEntry ParseEntryName(const std::string& name);
// The name of an entry of the present form, its check included; the first entry names the mark of
// the identity file, which it keeps, when given.
std::string EntryName(const std::string& record, std::int64_t sequence, char kind, const std::string& payload,
                      const std::optional<FileMark>& identity);
// The payload of a K or W entry.
std::string MarkedPath(const FileMark& mark, const std::string& relative);
// The names of the X entries, from the sequence on, that hold the numbers of the set, as many in
// each as a name of the longest length holds; none when a single number does not fit.
std::vector<std::string> ExchangedNames(const std::string& record, std::int64_t sequence,
                                        const std::vector<std::uint64_t>& inodes, const std::string& set,
                                        std::size_t longest, const std::optional<FileMark>& identity);

// A pair of a named set of exchanges is named "<encoded copy>=<encoded file>=<mark>=<mark>", both
// paths relative to the root, followed by the marks of the two files that the file and the copy
// held when the pair was named: an exchange moves the two between the names and changes neither,
// so the marks tell, also in a copy of the folders, which of the two each name holds. Pairs of an
// earlier form carry no marks.
struct PairNames {
    std::string copy;
    std::string file;
    std::optional<FileMark> fileMark;
    std::optional<FileMark> copyMark;
};
std::string PairName(const PairNames& pair);
// Nothing for a name that is not one.
std::optional<PairNames> ParsePairName(const std::string& name);

} // namespace Kor::Sorn
