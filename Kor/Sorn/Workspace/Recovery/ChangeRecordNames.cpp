/*
 * Turns the entries of a change's record and the pairs of an exchange into file names, and reads
 * such names back, working on text alone. On the way out, MarkText and EncodePath give the
 * payload, and EntryName puts record, sequence, kind and check before it. On the way back,
 * ParseEntryName takes the fields off from the left and hands the checked form to ParseChecked.
 * Dashes part the fields, "=" the parts of a pair and dots the numbers, so a change to one writer
 * needs the same change in its parser. Compare then judges a file against a mark that was read.
 */
#include "Kor/Sorn/Workspace/Recovery/ChangeRecordNames.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

// Takes upper case only, as EncodePath writes its codes: "%2f" gives -1 for the "f", and
// DecodePath refuses the name.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool IsLowerHex(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Nine digits at most, so a sequence ends at 999999999 and the later std::stoll cannot overflow.
bool IsDecimal(const std::string& text) {
    return !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

// Splits off the text before the next "-" of the name from the position on; false when none.
bool NextField(const std::string& name, std::size_t& position, std::string& field) {
    // Without a further "-", position and field keep their values.
    const auto end = name.find('-', position);
    if (end == std::string::npos) {
        return false;
    }
    field = name.substr(position, end - position);
    position = end + 1;
    return true;
}

// Cuts the text at its dots: "1a.200" appends 26 and 512. Numbers before a bad one stay in the
// vector on failure, so callers drop the vector or the whole entry then.
bool ParseInodes(const std::string& text, std::vector<std::uint64_t>& inodes) {
    std::size_t position = 0;
    // The "<=" gives a closing dot, or an empty text, one more round, in which the empty number is
    // refused.
    while (position <= text.size()) {
        const auto end = std::min(text.find('.', position), text.size());
        const std::string number = text.substr(position, end - position);
        // Sixteen hexadecimal digits fill 64 bits, so strtoull cannot overflow.
        if (!IsLowerHex(number) || number.size() > 16) {
            return false;
        }
        inodes.push_back(std::strtoull(number.c_str(), nullptr, 16));
        position = end + 1;
    }
    return !inodes.empty();
}

bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Sixteen digits hold the largest number, and to_chars writes no closing null, hence the append by
// length. Zero gives "0", so a number is never empty text.
void AppendHex(std::string& text, std::uint64_t number) {
    char digits[17];
    const auto end = std::to_chars(digits, digits + sizeof digits, number, 16).ptr;
    text.append(digits, static_cast<std::size_t>(end - digits));
}

// Eight hexadecimal digits of a hash (32-bit FNV-1a) of the text: enough to tell a name renamed
// by hand from the one that the change made, at no cost worth naming.
std::string Check(const std::string& text) {
    std::uint32_t hash = 2166136261u;
    for (const char c : text) {
        // Without the cast, a byte above 127 would be sign-extended where char is signed, and the
        // same name would get another check there.
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(hash));
    return digits;
}

// The text that the check covers. EntryName and ParseChecked both build it here; if they differed,
// sound entries would read as Damaged.
std::string Unchecked(const std::string& record, const std::string& sequence, char kind, const std::string& payload) {
    return record + "-" + sequence + "-" + kind + "-" + payload;
}

std::string SequenceField(std::int64_t sequence, const std::optional<FileMark>& identity) {
    std::string field = std::to_string(sequence);
    // An identity given with a later entry is ignored.
    if (sequence == 0 && identity) {
        field += '~';
        field += MarkText(*identity);
    }
    return field;
}

// Splits a payload "<mark>-<encoded path>"; false for one that is not.
bool ParseMarkedPath(const std::string& payload, RecordEntry& entry) {
    // A mark holds only digits and dots, so the first "-" ends it: "1a.200.5.0-a-b" has the path
    // "a-b".
    const auto end = payload.find('-');
    if (end == std::string::npos || end + 1 == payload.size()) {
        return false;
    }
    entry.mark = ParseMark(payload.substr(0, end));
    entry.payload = payload.substr(end + 1);
    return entry.mark.has_value();
}

// An entry of the present form: the kind field is the kind's letter and the check.
RecordEntry ParseChecked(const std::string& record, const std::string& field, RecordEntry entry,
                         const std::string& kind, const std::string& payload) {
    entry.record = record;
    // The field may still end in "~<mark>", which the check covers; stoll stops at the "~" and
    // gives 0.
    entry.sequence = std::stoll(field);
    entry.checked = true;
    // Tested before the kind's letter, so a mismatch is Damaged whatever the letter is. The entry
    // keeps its record, sequence and identity but gets no payload. An unknown letter with a
    // matching check ends as Unknown.
    if (Check(Unchecked(record, field, kind[0], payload)) != kind.substr(1)) {
        entry.kind = RecordEntry::Kind::Damaged;
        return entry;
    }
    entry.payload = payload;
    bool parsed = true;
    if (kind[0] == 'K' || kind[0] == 'W') {
        entry.kind = kind[0] == 'K' ? RecordEntry::Kind::Kept : RecordEntry::Kind::Written;
        parsed = ParseMarkedPath(payload, entry);
    } else if (kind[0] == 'A') {
        entry.kind = RecordEntry::Kind::Absent;
    } else if (kind[0] == 'X') {
        entry.kind = RecordEntry::Kind::Exchanged;
        std::size_t position = 0;
        std::string inodes;
        // NextField moves position behind the numbers: "1a.2b-s" gives the inodes 26 and 43 and
        // the set "s".
        parsed = NextField(payload, position, inodes) && ParseInodes(inodes, entry.inodes) &&
                 IsPlainName(payload.substr(position));
        entry.payload = payload.substr(std::min(position, payload.size()));
    } else {
        parsed = false;
    }
    return parsed ? entry : RecordEntry{};
}

// Splits what a first entry names (the identity file's mark, or an earlier form's folder) off its
// sequence field; false for a field that is neither a plain sequence nor one of a first entry.
bool ParseSequenceField(std::string& field, RecordEntry& entry) {
    const auto at = field.find_first_of("@~");
    if (at == std::string::npos) {
        return IsDecimal(field);
    }
    // Only the first entry may name a file or folder, and only as a plain "0": "1~" and "00~"
    // fail.
    if (field.compare(0, at, "0") != 0) {
        return false;
    }
    const std::string named = field.substr(at + 1);
    if (field[at] == '~') {
        entry.identity = ParseMark(named);
        if (!entry.identity) {
            return false;
        }
    } else {
        std::vector<std::uint64_t> numbers;
        if (!ParseInodes(named, numbers) || numbers.size() != 3) {
            return false;
        }
        entry.folder = FolderIdentity{numbers[0], numbers[1], numbers[2]};
    }
    field.resize(at);
    return true;
}

} // namespace

// Goes from strict to lenient: size, exact time, a time slightly off, a time cut to a coarse
// clock. The inode counts only where the time is exact, so a file with the mark's own inode but a
// time 500 nanoseconds off is a Copy, not Same.
MarkMatch Compare(const FileMark& file, const FileMark& mark) {
    if (file.size != mark.size) {
        return MarkMatch::Other;
    }
    if (file.seconds == mark.seconds && file.nanoseconds == mark.nanoseconds) {
        return file.inode == mark.inode ? MarkMatch::Same : MarkMatch::Copy;
    }
    const auto time = [](const FileMark& m) {
        return static_cast<std::int64_t>(m.seconds) * 1'000'000'000 + static_cast<std::int64_t>(m.nanoseconds);
    };
    // Copiers that set times from seconds in floating point, as many backup and sync scripts do,
    // leave them some hundred nanoseconds off, or cut to microseconds and then off.
    constexpr std::int64_t rounding = 2'000;
    // Positive when the file is older than the mark, the one direction in which cutting a time
    // down moves it; rounding goes both ways.
    const std::int64_t off = time(mark) - time(file);
    if (off <= rounding && off >= -rounding) {
        return MarkMatch::Copy;
    }
    // A copy on a file system with a coarser clock keeps the time cut down to that clock's step,
    // which the trailing zeros of its nanoseconds show: whole seconds (ext4 with small inodes,
    // FAT's two seconds), hundredths (exFAT), and so on.
    std::int64_t step = 1;
    if (file.nanoseconds == 0) {
        step = 2'000'000'000;
    } else {
        // Finds the largest power of ten, up to a tenth of a second, that divides the nanoseconds.
        // For 120000000 it is 10000000, so a mark at .123456789 of the same second, 3456789 later,
        // is a Copy.
        while (step < 100'000'000 && file.nanoseconds % static_cast<std::uint64_t>(step * 10) == 0) {
            step *= 10;
        }
    }
    // The step itself is excluded: a file at second 100 sharp matches a mark at 101.5 but not one
    // at 102, a time that a two-second clock can hold.
    return step > 1 && off >= 0 && off < step ? MarkMatch::Copy : MarkMatch::Other;
}

// Inode 26, size 512, 5 seconds and 0 nanoseconds give "1a.200.5.0". ParseMark knows a digest by
// its being a fifth number.
std::string MarkText(const FileMark& mark) {
    std::string text;
    for (const auto number : {mark.inode, mark.size, mark.seconds, mark.nanoseconds}) {
        if (!text.empty()) {
            text += '.';
        }
        AppendHex(text, number);
    }
    if (mark.digest) {
        text += '.';
        AppendHex(text, *mark.digest);
    }
    return text;
}

std::optional<FileMark> ParseMark(const std::string& text) {
    std::vector<std::uint64_t> numbers;
    if (!ParseInodes(text, numbers) || numbers.size() < 4 || numbers.size() > 5) {
        return std::nullopt;
    }
    FileMark mark{numbers[0], numbers[1], numbers[2], numbers[3], std::nullopt};
    if (numbers.size() == 5) {
        mark.digest = numbers[4];
    }
    return mark;
}

// Encoding "%" too keeps decoding unambiguous: a file "a%2Fb" becomes "a%252Fb" and does not come
// back as "a/b". A "-" can stay, as the path is the last field of an entry.
std::string EncodePath(const std::string& relative) {
    std::string name;
    for (const char c : relative) {
        if (c == '%') {
            name += "%25";
        } else if (c == '/') {
            name += "%2F";
        } else if (c == '=') {
            name += "%3D";
        } else {
            name += c;
        }
    }
    return name;
}

std::string DecodePath(const std::string& name) {
    std::string relative;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            relative += name[i];
            continue;
        }
        if (i + 2 >= name.size() || HexDigit(name[i + 1]) < 0 || HexDigit(name[i + 2]) < 0) {
            return {};
        }
        relative += static_cast<char>(HexDigit(name[i + 1]) * 16 + HexDigit(name[i + 2]));
        i += 2;
    }
    // Tested after decoding, so that a "/" or ".." written in codes is caught as well.
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string::npos) {
        return {};
    }
    for (const auto& part : fs::path(relative)) {
        if (part == ".." || part == ".") {
            return {};
        }
    }
    return relative;
}

RecordEntry ParseEntryName(const std::string& name) {
    RecordEntry entry;
    // A record's name is lower-case hexadecimal, so no numbered entry starts like this. The record
    // stays empty and the sequence -1.
    if (name.size() > 2 && (name.compare(0, 2, "K-") == 0 || name.compare(0, 2, "A-") == 0)) {
        entry.kind = name[0] == 'K' ? RecordEntry::Kind::Kept : RecordEntry::Kind::Absent;
        entry.payload = name.substr(2);
        return entry;
    }
    std::size_t position = 0;
    std::string record;
    std::string sequence;
    std::string kind;
    // Each NextField moves position on, so the tests must stand in the order of the fields.
    // ParseSequenceField may already have filled identity or folder, which returning an empty
    // entry discards.
    if (!NextField(name, position, record) || !IsLowerHex(record) || !NextField(name, position, sequence) ||
        !ParseSequenceField(sequence, entry) || !NextField(name, position, kind)) {
        return {};
    }
    std::string payload = name.substr(position);
    // A letter and eight digits make the checked form. An entry "0@" with such a kind falls
    // through to the length test below and is Unknown.
    if (kind.size() == 9 && IsLowerHex(kind.substr(1)) && !entry.folder) {
        return ParseChecked(record, name.substr(record.size() + 1, position - record.size() - kind.size() - 3), entry,
                            kind, payload);
    }
    if (kind.size() != 1) {
        return {};
    }
    if (kind == "X") {
        std::string inodes;
        if (!NextField(name, position, inodes) || !ParseInodes(inodes, entry.inodes)) {
            return {};
        }
        payload = name.substr(position);
        if (!IsPlainName(payload)) {
            return {};
        }
        entry.kind = RecordEntry::Kind::Exchanged;
    } else if (kind == "K") {
        entry.kind = RecordEntry::Kind::Kept;
    } else if (kind == "A") {
        entry.kind = RecordEntry::Kind::Absent;
    } else if (kind == "I") {
        // Only the first entry's own mark comes from its sequence; an Identity entry's is its payload.
        const auto mark = ParseMark(payload);
        if (!mark || entry.identity) {
            return {};
        }
        entry.kind = RecordEntry::Kind::Identity;
        entry.identity = mark;
    } else {
        return {};
    }
    entry.record = record;
    entry.sequence = std::stoll(sequence);
    entry.payload = payload;
    return entry;
}

// The name parses again only if the record is lower-case hexadecimal and the sequence lies between
// 0 and 999999999.
std::string EntryName(const std::string& record, std::int64_t sequence, char kind, const std::string& payload,
                      const std::optional<FileMark>& identity) {
    const std::string field = SequenceField(sequence, identity);
    return record + "-" + field + "-" + kind + Check(Unchecked(record, field, kind, payload)) + "-" + payload;
}

std::string MarkedPath(const FileMark& mark, const std::string& relative) {
    return MarkText(mark) + "-" + EncodePath(relative);
}

// Packs greedily. With record "ab", sequence 1, set "s" and a longest of 22, the name takes 17
// characters beside the numbers: 1a and 2b share the first entry, and 3c starts the next, of
// sequence 2.
std::vector<std::string> ExchangedNames(const std::string& record, std::int64_t sequence,
                                        const std::vector<std::uint64_t>& inodes, const std::string& set,
                                        std::size_t longest, const std::optional<FileMark>& identity) {
    std::vector<std::string> names;
    std::string numbers;
    // Builds the whole name as the next entry would bear it, so the length is exact even where the
    // sequence gains a digit or entry 0 carries a mark.
    const auto name = [&](const std::string& text) {
        return EntryName(record, sequence + static_cast<std::int64_t>(names.size()), 'X', text + "-" + set, identity);
    };
    for (const auto inode : inodes) {
        std::string number;
        AppendHex(number, inode);
        if (!numbers.empty() && name(numbers + "." + number).size() > longest) {
            names.push_back(name(numbers));
            numbers.clear();
        }
        numbers += (numbers.empty() ? "" : ".") + number;
        // One number that does not fit gives up the names already made too, so that no caller gets
        // part of a set.
        if (name(numbers).size() > longest) {
            return {};
        }
    }
    if (!numbers.empty()) {
        names.push_back(name(numbers));
    }
    return names;
}

std::string PairName(const PairNames& pair) {
    std::string name = EncodePath(pair.copy) + "=" + EncodePath(pair.file);
    // Both marks or none, as the parser takes two or four fields. The copy's path comes first, but
    // the file's mark does.
    if (pair.fileMark && pair.copyMark) {
        name += "=" + MarkText(*pair.fileMark) + "=" + MarkText(*pair.copyMark);
    }
    return name;
}

std::optional<PairNames> ParsePairName(const std::string& name) {
    std::vector<std::string> fields;
    // A closing "=" yields an empty last field, so "a=b=" has three and is refused.
    for (std::size_t position = 0; position <= name.size();) {
        const auto end = std::min(name.find('=', position), name.size());
        fields.push_back(name.substr(position, end - position));
        position = end + 1;
    }
    if (fields.size() != 2 && fields.size() != 4) {
        return std::nullopt;
    }
    PairNames pair{DecodePath(fields[0]), DecodePath(fields[1]), std::nullopt, std::nullopt};
    if (fields.size() == 4) {
        pair.fileMark = ParseMark(fields[2]);
        pair.copyMark = ParseMark(fields[3]);
        if (!pair.fileMark || !pair.copyMark) {
            return std::nullopt;
        }
    }
    // DecodePath gives "" for a path that it refuses, so this catches bad paths as well as missing
    // ones.
    if (pair.copy.empty() || pair.file.empty()) {
        return std::nullopt;
    }
    return pair;
}

} // namespace Kor::Sorn
