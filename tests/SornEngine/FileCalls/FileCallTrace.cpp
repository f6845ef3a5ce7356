/*
 * Turns the text that strace prints into a list of calls with the paths they name. ReadFileCalls
 * takes the records line by line: it parses a line, puts an interrupted call together from its two
 * halves, cuts out the arguments and the returned value, and resolves the paths against what
 * earlier lines told of the thread's descriptors. Only then does it note the descriptors that the
 * call itself shows. That knowledge lives in one DescriptorTables object per run, so two runs
 * share only constant tables and patterns, and the records must come in the order in which they
 * were made.
 */
#include "FileCallTrace.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <utility>

namespace Kor::Testing {

namespace {

// Where a call's paths stand among its arguments: the folder's argument (-1: the working
// directory) and the name's.
struct PathArgument {
    int folder;
    int name;
};

// The table is built once, at the first use, and handed out by reference, so an iterator into it
// stays valid. A call that is listed here is not passed to GuessedPathArguments, so its shape has
// to name all the arguments that are to be judged as paths.
const std::map<std::string, std::vector<PathArgument>>& PathArguments() {
    static const std::map<std::string, std::vector<PathArgument>> table = [] {
        std::map<std::string, std::vector<PathArgument>> shapes;
        for (const char* call : {"open",         "creat",      "execve",     "stat",     "lstat",     "stat64",
                                 "lstat64",      "statfs",     "statfs64",   "access",   "readlink",  "getxattr",
                                 "lgetxattr",    "listxattr",  "llistxattr", "setxattr", "lsetxattr", "removexattr",
                                 "lremovexattr", "mkdir",      "rmdir",      "unlink",   "chdir",     "chroot",
                                 "truncate",     "truncate64", "chmod",      "chown",    "lchown",    "utime",
                                 "utimes",       "mknod",      "acct",       "swapon",   "swapoff",   "umount2"}) {
            shapes[call] = {{-1, 0}};
        }
        // Positions count from zero: in openat(3</a>, "b", ...) argument 0 is the folder and
        // argument 1 the name.
        for (const char* call : {"openat", "openat2", "execveat", "newfstatat", "fstatat64", "statx", "faccessat",
                                 "faccessat2", "readlinkat", "mkdirat", "unlinkat", "fchmodat", "fchownat", "utimensat",
                                 "futimesat", "mknodat", "name_to_handle_at"}) {
            shapes[call] = {{0, 1}};
        }
        // Two names make two entries, resolved in this order, so the old name of a rename comes
        // before the new one.
        shapes["rename"] = shapes["link"] = {{-1, 0}, {-1, 1}};
        shapes["renameat"] = shapes["renameat2"] = shapes["linkat"] = {{0, 1}, {2, 3}};
        // The first argument of a link is the text it holds, not a path that is used.
        shapes["symlink"] = {{-1, 1}};
        shapes["symlinkat"] = {{1, 2}};
        // The first argument is the watch queue's descriptor, not a folder, so a relative name is
        // taken in the working directory although a descriptor stands before it.
        shapes["inotify_add_watch"] = {{-1, 1}};
        shapes["fanotify_mark"] = {{3, 4}};
        shapes["mount"] = {{-1, 0}, {-1, 1}};
        return shapes;
    }();
    return table;
}

// For a call outside the table: every quoted argument is taken for a name, in the descriptor
// that comes right before it, or else in the working directory.
std::vector<PathArgument> GuessedPathArguments(const std::vector<std::string>& arguments) {
    std::vector<PathArgument> guessed;
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        if (!arguments[at].empty() && arguments[at].front() == '"') {
            // The test for "<" is loose, but Resolve reads the argument again with Descriptor and
            // falls back to the working directory when it is not a descriptor with its path.
            const bool afterDescriptor = at > 0 && arguments[at - 1].find('<') != std::string::npos;
            guessed.push_back({afterDescriptor ? static_cast<int>(at) - 1 : -1, static_cast<int>(at)});
        }
    }
    return guessed;
}

// The text of a quoted string or of a path that -y printed, its escapes undone.
std::string Unescaped(const std::string& text) {
    std::string plain;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (text[at] != '\\' || at + 1 == text.size()) {
            plain += text[at];
            continue;
        }
        const char next = text[++at];
        if (next == 'x' && at + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[at + 1]))) {
            plain += static_cast<char>(std::strtol(text.substr(at + 1, 2).c_str(), nullptr, 16));
            at += 2;
        } else if (next >= '0' && next <= '7') {
            // An octal escape has one to three digits. For "\12" the count reaches 2, the value is
            // 10 (a newline), and the index moves on by one to the last digit, which the loop's
            // own step then leaves behind.
            std::size_t digits = 1;
            while (digits < 3 && at + digits < text.size() && text[at + digits] >= '0' && text[at + digits] <= '7') {
                ++digits;
            }
            plain += static_cast<char>(std::strtol(text.substr(at, digits).c_str(), nullptr, 8));
            at += digits - 1;
        } else {
            static const std::map<char, char> named{{'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'v', '\v'},
                                                    {'f', '\f'}, {'a', '\a'}, {'b', '\b'}};
            const auto found = named.find(next);
            // A character without a special meaning stands for itself, which covers the escaped
            // quote and the escaped backslash.
            plain += found == named.end() ? next : found->second;
        }
    }
    return plain;
}

// The arguments between the call's parentheses, split at the commas of the top level, and what
// follows the closing parenthesis.
std::pair<std::vector<std::string>, std::string> SplitArguments(const std::string& text, std::size_t open) {
    std::vector<std::string> arguments;
    std::string current;
    int depth = 0;
    bool quoted = false;
    bool annotated = false;
    for (std::size_t at = open + 1; at < text.size(); ++at) {
        const char c = text[at];
        // Inside a quoted string or a printed path everything is copied as it stands, so commas
        // and brackets in file names neither split nor nest. The character after a backslash is
        // copied along with it, so an escaped quote does not end the string.
        if (quoted || annotated) {
            current += c;
            if (c == '\\' && at + 1 < text.size()) {
                current += text[++at];
            } else if ((quoted && c == '"') || (annotated && c == '>')) {
                quoted = annotated = false;
            }
            continue;
        }
        if (c == '"') {
            // A "<" opens a printed path only right after a digit or a "D", that is, after a
            // descriptor's number or AT_FDCWD.
            quoted = true;
        } else if (c == '<' && !current.empty() &&
                   (std::isdigit(static_cast<unsigned char>(current.back())) || current.back() == 'D')) {
            annotated = true;
        } else if (c == '(' || c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        } else if (c == ')') {
            if (depth == 0) {
                // Empty parentheses, as in `fork()`, give no argument at all rather than one empty
                // argument.
                if (!current.empty() || !arguments.empty()) {
                    arguments.push_back(current);
                }
                return {arguments, text.substr(at + 1)};
            }
            --depth;
        } else if (c == ',' && depth == 0) {
            arguments.push_back(current);
            current.clear();
            continue;
        }
        if (c == ' ' && current.empty()) {
            continue;
        }
        current += c;
    }
    // The text ended before the closing parenthesis: what was gathered becomes the last argument,
    // and the empty rest makes Returned give an empty value.
    arguments.push_back(current);
    return {arguments, std::string()};
}

std::string Trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// "7</a/b>" as 7 and "/a/b", "AT_FDCWD</a>" as AT_FDCWD (-100) and "/a".
std::optional<std::pair<int, std::string>> Descriptor(const std::string& text) {
    static const std::regex form(R"(^(\d+|AT_FDCWD)<(.*)>$)");
    std::smatch match;
    if (!std::regex_match(text, match, form)) {
        return std::nullopt;
    }
    auto path = Unescaped(match[2]);
    // Linux adds this suffix to the path of an open file whose name was removed. It is cut off so
    // that the path equals the one by which the file was known before.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.resize(path.size() - deleted.size());
    }
    // Note recognises the working directory by this same -100, so the two places must agree.
    return std::make_pair(match[1] == "AT_FDCWD" ? -100 : std::stoi(match[1]), path);
}

// The path made absolute from the folder and normalised by its words: "." and empty parts go, and
// ".." takes the part before it.
std::string Joined(const std::string& folder, const std::string& name) {
    // An absolute name leaves the folder unused. With an empty folder a relative "a" becomes "/a",
    // so a name whose folder is unknown is placed below the root.
    const std::string whole = !name.empty() && name[0] == '/' ? name : folder + "/" + name;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The comparison includes the end of the text, so the last part is handled like the others; a
    // trailing "/" gives one empty part, which is dropped. Joining "/ws/Projects/Project-1" with
    // ".." gives "/ws/Projects", and a ".." at the root has nothing left to take.
    while (start <= whole.size()) {
        auto end = whole.find('/', start);
        if (end == std::string::npos) {
            end = whole.size();
        }
        const auto part = whole.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string path;
    for (const auto& part : parts) {
        path += "/" + part;
    }
    return path.empty() ? "/" : path;
}

// The descriptors of the traced processes: one table per process (threads share theirs), with
// the path that -y last printed beside each descriptor and the working directory.
class DescriptorTables {
public:
    struct Table {
        std::map<int, std::string> paths;
        std::string workingDirectory;
    };

    // The reference points into a vector that grows when an unknown thread or a copying clone adds
    // a table, so it must not be kept across another call of Of, IdOf or Clone.
    Table& Of(int thread) { return m_tables[IdOf(thread)]; }

    // The number is the table's index in the vector, given in the order of first appearance.
    // Tables are not removed, so an index stays valid, while Clone can move a thread to another
    // one. An unknown thread gets an empty table of its own.
    std::size_t IdOf(int thread) {
        auto found = m_tableOf.find(thread);
        if (found == m_tableOf.end()) {
            found = m_tableOf.emplace(thread, m_tables.size()).first;
            m_tables.emplace_back();
        }
        return found->second;
    }

    // The latest path wins. Nothing takes an entry out, so a number keeps its path after a close
    // until a record shows it with another one.
    void Note(int thread, int descriptor, const std::string& path) {
        auto& table = Of(thread);
        if (descriptor == -100) {
            table.workingDirectory = path;
        } else {
            table.paths[descriptor] = path;
        }
    }

    // A child of the thread: sharing its table (CLONE_FILES) or with a copy of it. What the child
    // recorded before the clone's result came keeps its place.
    void Clone(int parent, int child, bool share) {
        // Makes sure that the parent has a table, since the lookup by at() below throws for an
        // unknown thread. The index is then kept instead of a reference, because adding the
        // child's table can move the others in memory.
        Of(parent);
        const auto parentTable = m_tableOf.at(parent);
        const auto childTable = m_tableOf.find(child);
        // A copy, taken before the child's entry is pointed elsewhere. If the child's first record
        // came before the clone's result and showed 9 as "/b" while the parent has 9 as "/a", the
        // child's "/b" wins below; in a shared table it then counts for the parent too.
        Table seen;
        if (childTable != m_tableOf.end()) {
            seen = m_tables[childTable->second];
        }
        if (share) {
            m_tableOf[child] = parentTable;
        } else {
            m_tableOf[child] = m_tables.size();
            m_tables.push_back(m_tables[parentTable]);
        }
        auto& table = m_tables[m_tableOf.at(child)];
        for (const auto& [descriptor, path] : seen.paths) {
            table.paths[descriptor] = path;
        }
        // An empty working directory means that none was recorded, so it must not replace the one
        // taken from the parent.
        if (!seen.workingDirectory.empty()) {
            table.workingDirectory = seen.workingDirectory;
        }
    }

private:
    std::map<int, std::size_t> m_tableOf;
    std::vector<Table> m_tables;
};

// A name below a descriptor's entry in /proc ("/proc/self/fd/7/x"): the process (0: the caller),
// the descriptor and the rest of the name.
struct DescriptorName {
    int process = 0;
    int descriptor = 0;
    std::string rest;
};

// "/proc/12/fd/9/a/b" gives process 12, descriptor 9 and the rest "a/b"; "/dev/fd/9" gives process
// 0, descriptor 9 and an empty rest. Slashes after the number are not part of the rest.
std::optional<DescriptorName> ThroughDescriptor(const std::string& name) {
    static const std::regex form(R"(^(?:/proc/(self|thread-self|\d+)/fd|/dev/fd)/(\d+)(?:/+(.*))?$)");
    std::smatch match;
    if (!std::regex_match(name, match, form)) {
        return std::nullopt;
    }
    DescriptorName found;
    if (match[1].matched && std::isdigit(static_cast<unsigned char>(match[1].str()[0]))) {
        found.process = std::stoi(match[1]);
    }
    found.descriptor = std::stoi(match[2]);
    found.rest = match[3];
    return found;
}

// The folder and name of a path that a call names. The file that an open returned tells, beside
// its descriptor, where a name below a descriptor's entry in /proc led, whatever the records left
// unsaid of that descriptor.
NamedPath Resolve(DescriptorTables& tables, int thread, const std::string& folderArgument, const std::string& name,
                  const std::string& opened) {
    NamedPath named;
    named.name = name;
    if (const auto through = ThroughDescriptor(name)) {
        const auto& table = tables.Of(through->process != 0 ? through->process : thread);
        const auto folder = table.paths.find(through->descriptor);
        named.throughDescriptorPath = true;
        // For a descriptor not yet recorded the folder is the name's own beginning:
        // "/proc/self/fd/4/box.obj" gives "/proc/self/fd/4/".
        named.folder =
            folder == table.paths.end() ? name.substr(0, name.size() - through->rest.size()) : folder->second;
        named.name = through->rest;
        // This overrides the table, but only for a rest of one name: with "Logs/info.1" the opened
        // file's folder would be Logs, not the descriptor's folder.
        if (!opened.empty() && !through->rest.empty() && through->rest.find('/') == std::string::npos) {
            named.folder = opened.substr(0, opened.rfind('/'));
        }
    } else if (!name.empty() && name[0] == '/') {
        named.folder.clear();
    } else if (const auto folder = Descriptor(folderArgument)) {
        named.folder = folder->second;
    } else {
        // This is the path that AT_FDCWD last showed for the process, or empty as long as no
        // record has shown one.
        named.folder = tables.Of(thread).workingDirectory;
    }
    named.path = Joined(named.folder, named.name);
    return named;
}

struct Record {
    int thread = 0;
    double time = 0;
    std::string text; // from the call's name on
};

// "<thread> <time> <call...>", the thread's number padded with spaces to a width.
std::optional<Record> Parse(const std::string& line) {
    Record record;
    char* end = nullptr;
    record.thread = static_cast<int>(std::strtol(line.c_str(), &end, 10));
    if (end == line.c_str() || *end != ' ') {
        return std::nullopt;
    }
    const char* time = end;
    record.time = std::strtod(time, &end);
    if (end == time || *end != ' ') {
        return std::nullopt;
    }
    record.text = end + 1;
    return record;
}

// The value that the call returned, as recorded after its arguments ("= 7</a>" gives "7</a>").
std::string Returned(const std::string& tail) {
    const auto equals = tail.find("= ");
    if (equals == std::string::npos) {
        return std::string();
    }
    const auto value = tail.substr(equals + 2);
    // A failed call gives "-1" here, before its error text could be searched for a path.
    if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0]))) {
        return value.substr(0, value.find(' '));
    }
    // The cut is made at the last ">", not at a space, so a path with spaces in it stays whole.
    if (const auto annotation = value.find('<'); annotation != std::string::npos) {
        const auto close = value.rfind('>');
        return value.substr(0, close == std::string::npos ? std::string::npos : close + 1);
    }
    return value.substr(0, value.find(' '));
}

} // namespace

std::vector<FileCall> ReadFileCalls(std::istream& records) {
    static const std::string unfinished = " <unfinished ...>";
    static const std::regex resumed(R"(^<\.\.\. ([a-z0-9_]+) resumed>(.*)$)");
    std::vector<FileCall> calls;
    // Holds at most one half per thread, as a thread is in one call at a time.
    std::map<int, std::string> interrupted;
    DescriptorTables tables;
    std::string line;
    while (std::getline(records, line)) {
        auto record = Parse(line);
        if (!record) {
            continue;
        }
        auto& text = record->text;
        if (text.size() > unfinished.size() &&
            text.compare(text.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
            interrupted[record->thread] = Trimmed(text.substr(0, text.size() - unfinished.size()));
            continue;
        }
        std::smatch match;
        if (std::regex_match(text, match, resumed)) {
            // A resumption whose beginning was not recorded cannot be completed and is passed
            // over.
            const auto start = interrupted.find(record->thread);
            if (start == interrupted.end()) {
                continue;
            }
            // Copied out before the next line assigns to the text, because the match only points
            // into it.
            const std::string rest = match[2];
            // `"Project-2", O_RDONLY` and `) = 5</x>` join without a space, while an argument that
            // follows gets one. The joined call keeps the time and the place in the order of its
            // resumption.
            text = start->second + (rest.empty() || rest[0] == ')' || rest[0] == ',' ? "" : " ") + rest;
            interrupted.erase(start);
        }
        const auto open = text.find('(');
        // Leaves out records that are not calls, such as strace's lines on signals ("---") and
        // exits ("+++").
        if (open == std::string::npos || open == 0 || !std::islower(static_cast<unsigned char>(text[0]))) {
            continue;
        }
        FileCall call;
        call.record = std::to_string(record->thread) + " " + text;
        call.time = record->time;
        call.thread = record->thread;
        call.process = static_cast<int>(tables.IdOf(record->thread));
        call.call = text.substr(0, open);
        std::string tail;
        std::tie(call.arguments, tail) = SplitArguments(text, open);
        const auto returned = Returned(tail);
        if (call.call == "clone" || call.call == "clone3" || call.call == "fork" || call.call == "vfork") {
            // Only a result that begins with a digit names a child; after a failure no table is
            // made. The flag is looked for in the text up to the closing parenthesis, and a fork,
            // which shows no flags, gives the child a copy.
            if (!returned.empty() && std::isdigit(static_cast<unsigned char>(returned[0]))) {
                const bool share = text.substr(0, text.size() - tail.size()).find("CLONE_FILES") != std::string::npos;
                tables.Clone(record->thread, std::stoi(returned), share);
            }
            continue;
        }
        // The paths are resolved with the descriptors as they stood before the call.
        const auto shape = PathArguments().find(call.call);
        const auto arguments = shape != PathArguments().end() ? shape->second : GuessedPathArguments(call.arguments);
        const auto file = Descriptor(returned);
        for (const auto& argument : arguments) {
            // In all the shapes, listed or guessed, the folder stands before the name, so this
            // check covers the folder's index as well.
            if (argument.name >= static_cast<int>(call.arguments.size())) {
                continue;
            }
            const auto& name = call.arguments[static_cast<std::size_t>(argument.name)];
            if (name.size() < 2 || name.front() != '"' || name.back() != '"') {
                continue; // NULL: the call acts on the descriptor itself
            }
            const auto folder =
                argument.folder < 0 ? std::string() : call.arguments[static_cast<std::size_t>(argument.folder)];
            call.paths.push_back(Resolve(tables, record->thread, folder, Unescaped(name.substr(1, name.size() - 2)),
                                         file ? file->second : std::string()));
        }
        // The returned descriptor is noted after the arguments because it is the newer one: in
        // `dup2(9</a>, 3</old>) = 3</a>` number 3 is first noted as "/old" and then as "/a".
        for (const auto& argument : call.arguments) {
            if (const auto descriptor = Descriptor(argument)) {
                tables.Note(record->thread, descriptor->first, descriptor->second);
            }
        }
        if (file) {
            tables.Note(record->thread, file->first, file->second);
        }
        // The test stands last because a call without a path, such as dup2, still has to bring the
        // tables up to date.
        if (!call.paths.empty()) {
            calls.push_back(std::move(call));
        }
    }
    return calls;
}

} // namespace Kor::Testing
