/*
 * Defines opening, status, access, folder-making, linking and space calls ahead of the C
 * library's, so that tests can make chosen folders refuse a use, report a set amount of room or
 * record who looks at them. The setters store a Folder in the shared Rules under its mutex and
 * raise an atomic flag. A call that obeys the rules makes its path absolute and normal, asks them,
 * and either fails with an error number or goes on to the next definition. Hooks of other helpers
 * run inside the same wrappers, in an order that matters.
 */
#include "Support/PathFaults.h"

#include "Support/FileFaults.h"
#include "Support/MadeFolders.h"
#include "Support/OpenWatch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Kor::Testing {

namespace {

namespace fs = std::filesystem;

// Reading refuses opening the folder and any use of what lies below it. Searching refuses only
// what lies below. Writing refuses making and removing entries directly in the folder. Status
// refuses the status of the path itself, with EIO where the others give EACCES.
enum class Denial { Reading, Searching, Writing, Status };

// What a call does to the path it names.
enum class Use {
    Status, // reads its status
    Open,   // opens or lists it
    Make,   // makes a new entry there
    Remove, // removes the entry
    Reach,  // holds it without opening it (O_PATH), which needs only the folders above searchable
};

// A chosen folder as spelt (absolute and normal) and with its links resolved.
struct Folder {
    std::string spelt;
    std::string resolved;
};

// All members are used under the mutex, which is not recursive: code that holds it must not make a
// call that is interposed here, for that call may want the same lock.
struct Rules {
    std::mutex mutex;
    std::vector<std::pair<Folder, std::uint64_t>> spaces;
    std::vector<std::pair<Folder, Denial>> denials;
    std::vector<Folder> readOnly;
    std::vector<Folder> recorded;
    std::string specialOpenings;
    std::vector<Folder> spaceLooked;
    std::string spaceLooks;
};

// Cheap to read on every call: the rules are looked at only while any is set.
std::atomic<bool> active{false};
// The same for the folders whose special files' openings are recorded.
std::atomic<bool> recording{false};
// The same for the folders whose file system's room is asked.
std::atomic<bool> recordingSpaceLooks{false};

// Built on first use, since an interposed call can come from another file's static initialization,
// before objects of this file would be ready.
Rules& TheRules() {
    static Rules rules;
    return rules;
}

template <typename Function>
Function Next(const char* name) {
    // RTLD_NEXT skips the definition in this binary and finds the one behind it; a plain lookup by
    // name could return the wrapper itself and recurse without end. Callers keep the result in a
    // static, so each looks it up once.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Works on the text alone, without following links: "/w/./a/../b/" becomes "/w/b". The loop takes
// off the slash that normalizing leaves at the end, as in "/w/." to "/w/" to "/w", but spares the
// root.
std::string Normal(const std::string& path) {
    std::string normal = fs::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') {
        normal.pop_back();
    }
    return normal;
}

Folder MakeFolder(const std::string& folder) {
    const fs::path absolute = fs::absolute(folder);
    // The weakly canonical form resolves links as far as the path exists, so a folder can be
    // chosen before it is made.
    return {Normal(absolute.string()), Normal(fs::weakly_canonical(absolute).string())};
}

// The absolute normal path that a call names; a relative one is taken from the directory
// descriptor, as the system takes it.
std::string CalledPath(int directory, const char* path) {
    if (path == nullptr) {
        // An empty result means that the path cannot be told. Refusal lets it through, and the
        // real call then answers for it.
        return {};
    }
    if (path[0] == '/') {
        return Normal(path);
    }
    char base[PATH_MAX];
    if (directory == AT_FDCWD) {
        if (getcwd(base, sizeof base) == nullptr) {
            return {};
        }
    } else {
        const std::string link = "/proc/self/fd/" + std::to_string(directory);
        // The link of a descriptor names where it leads now. readlink writes no terminating null,
        // hence the byte held back and the null set below; it fails for a descriptor that is not
        // open.
        const ssize_t length = readlink(link.c_str(), base, sizeof base - 1);
        if (length < 0) {
            return {};
        }
        base[length] = '\0';
    }
    return Normal(std::string(base) + "/" + path);
}

// For the folder /w, /w is Itself, /w/a is Child, /w/a/b is Deeper and /wx is Outside.
enum class Place { Outside, Itself, Child, Deeper };

Place PlaceIn(const std::string& path, const Folder& folder) {
    // Both forms are tried because a call may name the folder through a link or by its real path.
    for (const std::string* form : {&folder.spelt, &folder.resolved}) {
        // The slash at the end keeps /data from matching /database. The root already ends in one,
        // and a second would match nothing.
        const std::string prefix = *form == "/" ? "/" : *form + "/";
        if (path == *form) {
            return Place::Itself;
        }
        if (path.compare(0, prefix.size(), prefix) == 0) {
            return path.find('/', prefix.size()) == std::string::npos ? Place::Child : Place::Deeper;
        }
    }
    return Place::Outside;
}

// Asks the real lstat, for the wrapper below would apply the very rules that are being worked out.
// The last link is not followed, so a dangling link counts as an entry that is there.
bool RealExists(const std::string& path) {
    static const auto next = Next<int (*)(const char*, struct stat*)>("lstat");
    struct stat status;
    return next(path.c_str(), &status) == 0;
}

// The error number with which the chosen folders refuse the use, or 0.
int Refusal(Use use, const std::string& path) {
    if (path.empty()) {
        return 0;
    }
    auto& rules = TheRules();
    std::lock_guard<std::mutex> lock(rules.mutex);
    // A denial that does not apply leaves the later ones to be tried, so several on one folder add
    // up.
    for (const auto& [folder, denial] : rules.denials) {
        const Place place = PlaceIn(path, folder);
        if (place == Place::Outside) {
            continue;
        }
        const bool below = place == Place::Child || place == Place::Deeper;
        // Without search permission nothing below a folder can be reached by name, so the use does
        // not matter here and even Reach is refused.
        if ((denial == Denial::Reading || denial == Denial::Searching) && below) {
            return EACCES;
        }
        if (denial == Denial::Reading && place == Place::Itself && use == Use::Open) {
            return EACCES;
        }
        // Only direct children: entries further down depend on the permissions of their own
        // folder. With writing denied on /w, making /w/a is refused and making /w/a/b is not.
        if (denial == Denial::Writing && place == Place::Child && (use == Use::Make || use == Use::Remove)) {
            return EACCES;
        }
        if (denial == Denial::Status && place == Place::Itself && use == Use::Status) {
            return EIO;
        }
    }
    return 0;
}

int Refusal(Use use, int directory, const char* path) {
    // The flag is tested before the path is worked out, which spares calls the getcwd or readlink
    // while no rule is set.
    return active ? Refusal(use, CalledPath(directory, path)) : 0;
}

// Making an entry is refused where it would be made; an entry that is there already is the
// system's to answer for (it reports that it exists).
int MakingRefusal(int directory, const char* path) {
    if (!active) {
        return 0;
    }
    const std::string called = CalledPath(directory, path);
    // With writing denied on /w, a new /w/a gives EACCES, while a /w/a that exists is asked as
    // Status, passes, and gets EEXIST from the system. Unsearchable folders above still refuse
    // both.
    return RealExists(called) ? Refusal(Use::Status, called) : Refusal(Use::Make, called);
}

int RemovingRefusal(int directory, const char* path) {
    if (!active) {
        return 0;
    }
    const std::string called = CalledPath(directory, path);
    // The mirror of making: a missing entry is asked as Status, so that a denial of writing does
    // not hide the system's own answer that there is no such entry.
    return RealExists(called) ? Refusal(Use::Remove, called) : Refusal(Use::Status, called);
}

int OpeningRefusal(int directory, const char* path, int flags) {
    if (!active) {
        return 0;
    }
    const std::string called = CalledPath(directory, path);
    if ((flags & O_PATH) != 0) {
        return Refusal(Use::Reach, called);
    }
    if (const int error = Refusal(Use::Open, called)) {
        return error;
    }
    // An unnamed file is made inside the directory that the call names.
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        // The name is made up: any direct child makes PlaceIn answer Child, which is what a denial
        // of writing looks for.
        return Refusal(Use::Make, called + "/unnamed");
    }
    // Opening a file that exists makes no entry, so a folder that denies writing still lets its
    // files be opened, even with O_CREAT.
    if ((flags & O_CREAT) != 0 && !RealExists(called)) {
        return Refusal(Use::Make, called);
    }
    return 0;
}

// Records the opening when what the call would open is a named pipe, a socket or a device below a
// folder chosen for it.
void RecordIfSpecial(int directory, const char* path, int flags) {
    if (!recording || path == nullptr || (flags & O_PATH) != 0) {
        return;
    }
    // The look below fails for a file that is yet to be made and would change errno; the caller
    // must see only what its own call sets.
    const int saved = errno;
    static const auto status = Next<int (*)(int, const char*, struct stat*, int)>("fstatat");
    struct stat found {};
    const bool special =
        status(directory, path, &found, (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
        (S_ISFIFO(found.st_mode) || S_ISSOCK(found.st_mode) || S_ISCHR(found.st_mode) || S_ISBLK(found.st_mode));
    if (special) {
        const std::string called = CalledPath(directory, path);
        auto& rules = TheRules();
        std::lock_guard<std::mutex> lock(rules.mutex);
        // The folder is matched against the path as called, not its target: a link inside it to a
        // pipe elsewhere is recorded, a link elsewhere to a pipe inside it is not.
        if (std::any_of(rules.recorded.begin(), rules.recorded.end(),
                        [&](const Folder& folder) { return PlaceIn(called, folder) != Place::Outside; })) {
            rules.specialOpenings += called + "\n";
        }
    }
    errno = saved;
}

// Records the look when the path lies in a folder chosen for it.
void RecordSpaceLook(const char* call, int directory, const char* path) {
    if (!recordingSpaceLooks) {
        return;
    }
    const int saved = errno;
    const std::string called = CalledPath(directory, path);
    auto& rules = TheRules();
    std::lock_guard<std::mutex> lock(rules.mutex);
    if (std::any_of(rules.spaceLooked.begin(), rules.spaceLooked.end(),
                    [&](const Folder& folder) { return PlaceIn(called, folder) != Place::Outside; })) {
        // One line for each look, the call's name first, such as "statvfs /w/a".
        rules.spaceLooks += std::string(call) + " " + called + "\n";
    }
    errno = saved;
}

int CheckingRefusal(int directory, const char* path, int mode) {
    if (!active) {
        return 0;
    }
    const std::string called = CalledPath(directory, path);
    if (const int error = Refusal(Use::Status, called)) {
        return error;
    }
    // F_OK has no bits set, so a check for mere existence ends with the status rule above and
    // passes both of these tests.
    if ((mode & (R_OK | X_OK)) != 0) {
        if (const int error = Refusal(Use::Open, called)) {
            return error;
        }
    }
    if ((mode & W_OK) != 0) {
        // To ask whether a folder is writable is to ask whether a child could be made in it. For
        // the denied folder /w the made-up /w/entry is a Child and refused; for a file /w/f the
        // path /w/f/entry is Deeper and passes.
        return Refusal(Use::Make, called + "/entry");
    }
    return 0;
}

// Tells when the caller must have passed a mode. Reading a variable argument that was not passed
// is undefined, so the wrappers may do so only when this holds.
bool TakesMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

int Failed(int error) {
    errno = error;
    return -1;
}

// The space that the innermost chosen folder around the path reports, when there is one.
bool ChosenSpace(const std::string& path, std::uint64_t& bytes) {
    auto& rules = TheRules();
    std::lock_guard<std::mutex> lock(rules.mutex);
    std::size_t depth = 0;
    bool found = false;
    for (const auto& [folder, available] : rules.spaces) {
        // Of two folders around one path the longer spelling is taken as the inner: with 100 bytes
        // for /w and 5 for /w/a, /w/a/f reports 5. On a tie the later rule wins, so setting a
        // folder's space again replaces the earlier figure.
        if (PlaceIn(path, folder) != Place::Outside && (!found || folder.spelt.size() >= depth)) {
            depth = folder.spelt.size();
            bytes = available;
            found = true;
        }
    }
    return found;
}

bool ChosenReadOnly(const std::string& path) {
    auto& rules = TheRules();
    std::lock_guard<std::mutex> lock(rules.mutex);
    // Unlike the space, nesting does not matter: one read-only folder anywhere around the path is
    // enough, and an inner one cannot undo it.
    return std::any_of(rules.readOnly.begin(), rules.readOnly.end(),
                       [&](const Folder& folder) { return PlaceIn(path, folder) != Place::Outside; });
}

} // namespace

// Has external linkage, unlike the function it calls, so that removals interposed in another file
// can ask the same rules.
int PathRemovalRefusal(int directory, const char* path) { return RemovingRefusal(directory, path); }

void PathFaults::SetAvailableSpace(const std::string& folder, std::uint64_t bytes) {
    // Worked out before the lock is taken: resolving links asks the file system, which can come
    // back through the interposed calls and would then wait for a mutex that this thread holds.
    // The other setters keep the same order.
    const Folder chosen = MakeFolder(folder);
    auto& rules = TheRules();
    std::lock_guard<std::mutex> lock(rules.mutex);
    rules.spaces.emplace_back(chosen, bytes);
    // Raised while the lock is held and the rule is in place, so a call that sees the flag waits
    // for the lock and then finds the rule.
    active = true;
}

namespace {

void Deny(const std::string& folder, Denial denial) {
    const Folder chosen = MakeFolder(folder);
    auto& rules = TheRules();
    std::lock_guard<std::mutex> lock(rules.mutex);
    rules.denials.emplace_back(chosen, denial);
    active = true;
}

} // namespace

void PathFaults::DenyReading(const std::string& folder) { Deny(folder, Denial::Reading); }

void PathFaults::DenySearching(const std::string& folder) {
    Deny(folder, Denial::Searching);
}

void PathFaults::DenyWriting(const std::string& folder) { Deny(folder, Denial::Writing); }

void PathFaults::DamageStatus(const std::string& path) {
    Deny(path, Denial::Status);
}

void PathFaults::ReportReadOnly(const std::string& folder) {
    const Folder chosen = MakeFolder(folder);
    auto& rules = TheRules();
    std::lock_guard<std::mutex> lock(rules.mutex);
    rules.readOnly.push_back(chosen);
    // The same flag as for the denials, because the two space calls leave the system's answer
    // untouched while it is down.
    active = true;
}

void PathFaults::RecordSpecialOpenings(const std::string& folder) {
    const Folder chosen = MakeFolder(folder);
    auto& rules = TheRules();
    std::lock_guard<std::mutex> lock(rules.mutex);
    rules.recorded.push_back(chosen);
    // A flag of its own, so that recording alone does not start the path checks of the refusals.
    recording = true;
}

void PathFaults::RecordSpaceLooks(const std::string& folder) {
    const Folder chosen = MakeFolder(folder);
    auto& rules = TheRules();
    std::lock_guard<std::mutex> lock(rules.mutex);
    rules.spaceLooked.push_back(chosen);
    recordingSpaceLooks = true;
}

std::string PathFaults::TakeSpaceLooks() {
    auto& rules = TheRules();
    std::lock_guard<std::mutex> lock(rules.mutex);
    std::string looks;
    // The swap empties the record under the lock, so a look is told once and one made meanwhile
    // waits for the next taking.
    looks.swap(rules.spaceLooks);
    return looks;
}

std::string PathFaults::TakeSpecialOpenings() {
    auto& rules = TheRules();
    std::lock_guard<std::mutex> lock(rules.mutex);
    std::string openings;
    openings.swap(rules.specialOpenings);
    return openings;
}

// Drops records that have not been taken as well as the rules, so a test must take what it wants
// to see first. A call that read a flag before it was lowered finds empty lists and goes through.
void PathFaults::Clear() {
    auto& rules = TheRules();
    std::lock_guard<std::mutex> lock(rules.mutex);
    active = false;
    recording = false;
    recordingSpaceLooks = false;
    rules.spaces.clear();
    rules.denials.clear();
    rules.readOnly.clear();
    rules.recorded.clear();
    rules.specialOpenings.clear();
    rules.spaceLooked.clear();
    rules.spaceLooks.clear();
}

} // namespace Kor::Testing

// Removals are interposed once, in FileFaults.cpp, for both helpers: naming one of its symbols
// here links those calls into every test binary that uses this helper.
__attribute__((used)) static void (*const linkRemovalCalls)() = &Kor::Testing::FileFaults::Disarm;

using Kor::Testing::CheckingRefusal;
using Kor::Testing::Failed;
using Kor::Testing::MakingRefusal;
using Kor::Testing::Next;
using Kor::Testing::OpeningRefusal;
using Kor::Testing::RecordIfSpecial;
using Kor::Testing::RecordSpaceLook;
using Kor::Testing::Refusal;
using Kor::Testing::SwapIfDue;
using Kor::Testing::TakesMode;
using Kor::Testing::Use;

// The mode argument of an open call, there only when the call may make a file.
#define KOR_PATH_FAULTS_MODE(flags, mode)                                                                              \
    mode_t mode = 0;                                                                                                   \
    if (TakesMode(flags)) {                                                                                            \
        va_list arguments;                                                                                             \
        va_start(arguments, flags);                                                                                    \
        mode = static_cast<mode_t>(va_arg(arguments, int));                                                            \
        va_end(arguments);                                                                                             \
    }

// The order matters. SwapIfDue runs before the checks, so that they and the real call meet
// whatever it leaves at the path. Recording precedes the refusal, so a refused opening of a
// special file is recorded too. NoteOpened comes last, since it needs the descriptor. When the
// caller passed no mode, 0 goes on, which the system ignores.
#define KOR_PATH_FAULTS_OPEN(name)                                                                                     \
    extern "C" int name(const char* path, int flags, ...) {                                                            \
        static const auto next = Next<int (*)(const char*, int, ...)>(#name);                                          \
        SwapIfDue(#name, AT_FDCWD, path);                                                                              \
        KOR_PATH_FAULTS_MODE(flags, mode)                                                                              \
        Kor::Testing::HoldIfOpeningChosen(AT_FDCWD, path);                                                             \
        RecordIfSpecial(AT_FDCWD, path, flags);                                                                        \
        const int error = OpeningRefusal(AT_FDCWD, path, flags);                                                       \
        return error != 0 ? Failed(error) : Kor::Testing::NoteOpened(next(path, flags, mode), flags);                  \
    }

// As above, but a relative path counts from the directory descriptor, which therefore goes to each
// helper along with the path.
#define KOR_PATH_FAULTS_OPENAT(name)                                                                                   \
    extern "C" int name(int directory, const char* path, int flags, ...) {                                             \
        static const auto next = Next<int (*)(int, const char*, int, ...)>(#name);                                     \
        SwapIfDue(#name, directory, path);                                                                             \
        KOR_PATH_FAULTS_MODE(flags, mode)                                                                              \
        Kor::Testing::HoldIfOpeningChosen(directory, path);                                                            \
        RecordIfSpecial(directory, path, flags);                                                                       \
        const int error = OpeningRefusal(directory, path, flags);                                                      \
        return error != 0 ? Failed(error) : Kor::Testing::NoteOpened(next(directory, path, flags, mode), flags);       \
    }

// Modes with w or a may make the file and are checked as O_CREAT; "r+" needs a file that exists
// and is checked as a plain opening. Failure is a null pointer here, so Failed does not fit.
#define KOR_PATH_FAULTS_FOPEN(name)                                                                                    \
    extern "C" FILE* name(const char* path, const char* mode) {                                                        \
        static const auto next = Next<FILE* (*)(const char*, const char*)>(#name);                                     \
        SwapIfDue(#name, AT_FDCWD, path);                                                                              \
        const bool creating = mode != nullptr && (std::strchr(mode, 'w') || std::strchr(mode, 'a'));                   \
        RecordIfSpecial(AT_FDCWD, path, 0);                                                                            \
        if (const int error = OpeningRefusal(AT_FDCWD, path, creating ? O_CREAT : 0)) {                                \
            errno = error;                                                                                             \
            return nullptr;                                                                                            \
        }                                                                                                              \
        return Kor::Testing::NoteOpened(next(path, mode));                                                             \
    }

// Code built for 64-bit file offsets calls the names ending in 64, so both names of each call need
// a definition.
KOR_PATH_FAULTS_OPEN(open)
KOR_PATH_FAULTS_OPEN(open64)
KOR_PATH_FAULTS_OPENAT(openat)
KOR_PATH_FAULTS_OPENAT(openat64)
KOR_PATH_FAULTS_FOPEN(fopen)
KOR_PATH_FAULTS_FOPEN(fopen64)

extern "C" DIR* opendir(const char* path) {
    static const auto next = Next<DIR* (*)(const char*)>("opendir");
    SwapIfDue("opendir", AT_FDCWD, path);
    if (const int error = Refusal(Use::Open, AT_FDCWD, path)) {
        errno = error;
        return nullptr;
    }
    return Kor::Testing::NoteOpened(next(path));
}

extern "C" int stat(const char* path, struct stat* status) {
    static const auto next = Next<int (*)(const char*, struct stat*)>("stat");
    SwapIfDue("stat", AT_FDCWD, path);
    // A link is judged by where it stands, not by where it leads, although the real call follows
    // it.
    if (const int error = Refusal(Use::Status, AT_FDCWD, path)) {
        return Failed(error);
    }
    return next(path, status);
}

extern "C" int lstat(const char* path, struct stat* status) {
    static const auto next = Next<int (*)(const char*, struct stat*)>("lstat");
    SwapIfDue("lstat", AT_FDCWD, path);
    if (const int error = Refusal(Use::Status, AT_FDCWD, path)) {
        return Failed(error);
    }
    return next(path, status);
}

extern "C" int fstatat(int directory, const char* path, struct stat* status, int flags) {
    static const auto next = Next<int (*)(int, const char*, struct stat*, int)>("fstatat");
    SwapIfDue("fstatat", directory, path);
    // An empty path can ask about the descriptor itself (AT_EMPTY_PATH). That names no entry, so
    // the rules for paths do not apply to it.
    const bool named = path[0] != '\0';
    if (const int error = named ? Refusal(Use::Status, directory, path) : 0) {
        return Failed(error);
    }
    return next(directory, path, status, flags);
}

extern "C" int access(const char* path, int mode) {
    static const auto next = Next<int (*)(const char*, int)>("access");
    SwapIfDue("access", AT_FDCWD, path);
    if (const int error = CheckingRefusal(AT_FDCWD, path, mode)) {
        return Failed(error);
    }
    return next(path, mode);
}

extern "C" int faccessat(int directory, const char* path, int mode, int flags) {
    static const auto next = Next<int (*)(int, const char*, int, int)>("faccessat");
    SwapIfDue("faccessat", directory, path);
    if (const int error = CheckingRefusal(directory, path, mode)) {
        return Failed(error);
    }
    return next(directory, path, mode, flags);
}

extern "C" int mkdir(const char* path, mode_t mode) {
    static const auto next = Next<int (*)(const char*, mode_t)>("mkdir");
    SwapIfDue("mkdir", AT_FDCWD, path);
    if (const int error = MakingRefusal(AT_FDCWD, path)) {
        return Failed(error);
    }
    // Asked only once the rules have let the path through. errno is not set here, so the caller
    // sees what MakingFails leaves in it.
    if (Kor::Testing::MakingFails()) {
        return -1;
    }
    const int made = next(path, mode);
    // A call that fails, for instance because the folder is there already, made nothing and is not
    // noted.
    if (made == 0) {
        Kor::Testing::NoteMadeFolder(AT_FDCWD, path);
    }
    return made;
}

extern "C" int mkdirat(int directory, const char* path, mode_t mode) {
    static const auto next = Next<int (*)(int, const char*, mode_t)>("mkdirat");
    SwapIfDue("mkdirat", directory, path);
    if (const int error = MakingRefusal(directory, path)) {
        return Failed(error);
    }
    if (Kor::Testing::MakingFails()) {
        return -1;
    }
    const int made = next(directory, path, mode);
    if (made == 0) {
        Kor::Testing::NoteMadeFolder(directory, path);
    }
    return made;
}

extern "C" int symlink(const char* target, const char* path) {
    static const auto next = Next<int (*)(const char*, const char*)>("symlink");
    SwapIfDue("symlink", AT_FDCWD, path);
    // The rules are asked about the entry to be made. The target is only text stored in the link
    // and may name anything.
    if (const int error = MakingRefusal(AT_FDCWD, path)) {
        return Failed(error);
    }
    return next(target, path);
}

namespace {

// What the rules report of the file system that holds the path, over what the system reported.
void ApplySpaceRules(const std::string& path, struct statvfs* buffer) {
    std::uint64_t bytes = 0;
    if (Kor::Testing::ChosenSpace(path, bytes)) {
        // One-byte blocks, so that any count of bytes can be reported exactly.
        buffer->f_frsize = 1;
        // Total, free and available are all the same, so the file system looks empty and as large
        // as the room it reports: 5 bytes come out as 5 blocks of 1.
        buffer->f_blocks = bytes;
        buffer->f_bfree = bytes;
        buffer->f_bavail = bytes;
    }
    if (Kor::Testing::ChosenReadOnly(path)) {
        // Added to the flags that the system reported, which stay as they are.
        buffer->f_flag |= ST_RDONLY;
    }
}

} // namespace

extern "C" int statvfs(const char* path, struct statvfs* buffer) {
    static const auto next = Next<int (*)(const char*, struct statvfs*)>("statvfs");
    SwapIfDue("statvfs", AT_FDCWD, path);
    RecordSpaceLook("statvfs", AT_FDCWD, path);
    // The real call goes first because the rules only change some fields of a good answer; when it
    // fails, its result and errno go back as they are. The look is recorded either way.
    const int result = next(path, buffer);
    if (result == 0 && Kor::Testing::active) {
        ApplySpaceRules(Kor::Testing::CalledPath(AT_FDCWD, path), buffer);
    }
    return result;
}

// A folder held open is asked by its descriptor: the rules of the path that it stands at now.
extern "C" int fstatvfs(int descriptor, struct statvfs* buffer) {
    static const auto next = Next<int (*)(int, struct statvfs*)>("fstatvfs");
    // The "." makes CalledPath return the descriptor's own folder: a descriptor on /w gives
    // "/w/.", which becomes "/w".
    RecordSpaceLook("fstatvfs", descriptor, ".");
    const int result = next(descriptor, buffer);
    if (result == 0 && Kor::Testing::active) {
        ApplySpaceRules(Kor::Testing::CalledPath(descriptor, "."), buffer);
    }
    return result;
}

// Interposed for the swap alone: the library reaches these without the other faults' rules.

extern "C" int statx(int directory, const char* path, int flags, unsigned int mask, struct statx* status) {
    static const auto next = Next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
    SwapIfDue("statx", directory, path);
    return next(directory, path, flags, mask, status);
}

extern "C" char* realpath(const char* path, char* resolved) {
    static const auto next = Next<char* (*)(const char*, char*)>("realpath");
    SwapIfDue("realpath", AT_FDCWD, path);
    // With a null buffer the C library allocates the result and the caller frees it; passing both
    // through unchanged keeps that contract.
    return next(path, resolved);
}
