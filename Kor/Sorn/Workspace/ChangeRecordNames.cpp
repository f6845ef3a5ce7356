/*
 * Turns what a change's record has to say into file names and reads it back out of them, without
 * touching the file system. EntryName and ExchangedNames build entry names, both through
 * SequenceField; ParseEntryName takes one apart from left to right at its dashes and refuses what
 * does not fit. PairName and ParsePairName do the same for pairs, running both halves through
 * EncodePath and DecodePath. ParseEntryName leaves a path payload encoded, so its caller has to
 * decode it and test for an empty result.
 */
#include "Kor/Sorn/Workspace/ChangeRecordNames.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

// Takes upper-case letters only, the form that EncodePath writes: DecodePath refuses "%2f".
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

// Nine digits at most, so std::stoll in ParseEntryName can neither overflow nor meet a sign.
bool IsDecimal(const std::string& text) {
    return !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

// Splits off the text before the next "-" of the name from the position on; false when none.
bool NextField(const std::string& name, std::size_t& position, std::string& field) {
    const auto end = name.find('-', position);
    if (end == std::string::npos) {
        return false;
    }
    field = name.substr(position, end - position);
    position = end + 1;
    return true;
}

bool ParseInodes(const std::string& text, std::vector<std::uint64_t>& inodes) {
    std::size_t position = 0;
    // The "<=" lets the empty field after a trailing dot be seen and refused: in "1a." the
    // position reaches 3, the size, and the number there is empty. In "1a.2b" it ends at 6, past
    // the size of 5.
    while (position <= text.size()) {
        const auto end = std::min(text.find('.', position), text.size());
        const std::string number = text.substr(position, end - position);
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

void AppendHex(std::string& text, std::uint64_t number) {
    // A 64-bit number has sixteen hexadecimal digits at most. std::to_chars writes no terminating
    // null, so the length comes from the end it returns.
    char digits[17];
    const auto end = std::to_chars(digits, digits + sizeof digits, number, 16).ptr;
    text.append(digits, static_cast<std::size_t>(end - digits));
}

std::string SequenceField(std::int64_t sequence, const std::optional<FolderIdentity>& folder) {
    std::string field = std::to_string(sequence);
    if (sequence == 0 && folder) {
        field += '@';
        AppendHex(field, folder->inode);
        field += '.';
        AppendHex(field, folder->seconds);
        field += '.';
        AppendHex(field, folder->nanoseconds);
    }
    return field;
}

// Splits the folder that a first entry names off its sequence field; false for a field that is
// neither a plain sequence nor one of a first entry with its folder.
bool ParseSequenceField(std::string& field, std::optional<FolderIdentity>& folder) {
    const auto at = field.find('@');
    if (at == std::string::npos) {
        return IsDecimal(field);
    }
    std::vector<std::uint64_t> numbers;
    if (field.compare(0, at, "0") != 0 || !ParseInodes(field.substr(at + 1), numbers) || numbers.size() != 3) {
        return false;
    }
    folder = FolderIdentity{numbers[0], numbers[1], numbers[2]};
    // Leaves the plain "0", which ParseEntryName then converts to a number.
    field.resize(at);
    return true;
}

} // namespace

std::string EncodePath(const std::string& relative) {
    std::string name;
    for (const char c : relative) {
        // The "%" is escaped too, or a file really named "a%2Fb" would decode to "a/b". A "-" can
        // stay, since a path payload is the last field of an entry's name.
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
    // Tested after decoding, since escapes can hide a slash or a null: "%2Fetc" becomes "/etc" and
    // is refused here, "a%2F..%2Fb" by its ".." part below.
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
    // The earlier form cannot be confused with the later one, whose record name is lower-case
    // hexadecimal. Its record stays empty and its sequence -1.
    if (name.size() > 2 && (name.compare(0, 2, "K-") == 0 || name.compare(0, 2, "A-") == 0)) {
        entry.kind = name[0] == 'K' ? RecordEntry::Kind::Kept : RecordEntry::Kind::Absent;
        entry.payload = name.substr(2);
        return entry;
    }
    std::size_t position = 0;
    std::string record;
    std::string sequence;
    std::string kind;
    // The order of these calls matters, as each NextField moves the position past the field it
    // took. A refusal returns a fresh entry, so a folder parsed already is dropped with the rest.
    if (!NextField(name, position, record) || !IsLowerHex(record) || !NextField(name, position, sequence) ||
        !ParseSequenceField(sequence, entry.folder) || !NextField(name, position, kind) || kind.size() != 1) {
        return {};
    }
    // The payload is all that remains, dashes included: "3f-2-X-1a.2b-s-1" gives record "3f",
    // sequence 2, inodes 26 and 43, and the set "s-1".
    std::string payload = name.substr(position);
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
    } else {
        return {};
    }
    entry.record = record;
    entry.sequence = std::stoll(sequence);
    entry.payload = payload;
    return entry;
}

std::string EntryName(const std::string& record, std::int64_t sequence, char kind, const std::string& payload,
                      const std::optional<FolderIdentity>& folder) {
    return record + "-" + SequenceField(sequence, folder) + "-" + kind + "-" + payload;
}

std::vector<std::string> ExchangedNames(const std::string& record, std::int64_t sequence,
                                        const std::vector<std::uint64_t>& inodes, const std::string& set,
                                        std::size_t longest, const std::optional<FolderIdentity>& folder) {
    std::vector<std::string> names;
    std::string name;
    char digits[17];
    for (const auto inode : inodes) {
        const auto end = std::to_chars(digits, digits + sizeof digits, inode, 16).ptr;
        const std::size_t length = static_cast<std::size_t>(end - digits);
        // Counts the dot, the number, the dash and the set. With record "ab", sequence 1, set "s"
        // and a longest name of 12, inode 1f gives "ab-1-X-1f"; adding 2 would make 13, so
        // "ab-1-X-1f-s" is closed and "ab-2-X-2" begun.
        if (!name.empty() && name.size() + 1 + length + 1 + set.size() > longest) {
            names.push_back(name + "-" + set);
            name.clear();
        }
        if (name.empty()) {
            name = record + "-" + SequenceField(sequence + static_cast<std::int64_t>(names.size()), folder) + "-X-";
        } else {
            name += '.';
        }
        name.append(digits, length);
        // Only the first number of a name can fail here, as later ones were measured above. Names
        // already closed are dropped too, so no caller gets part of a set.
        if (name.size() + 1 + set.size() > longest) {
            return {};
        }
    }
    if (!name.empty()) {
        names.push_back(name + "-" + set);
    }
    return names;
}

std::string PairName(const std::string& copy, const std::string& file) {
    return EncodePath(copy) + "=" + EncodePath(file);
}

bool ParsePairName(const std::string& name, std::string& copy, std::string& file) {
    // Encoded paths hold no bare "=", so the first one is the separator.
    const auto separator = name.find('=');
    if (separator == std::string::npos) {
        return false;
    }
    copy = DecodePath(name.substr(0, separator));
    file = DecodePath(name.substr(separator + 1));
    return !copy.empty() && !file.empty();
}

} // namespace Kor::Sorn
