#include "Support/OpenWatch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <set>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "Support/PathFaults.h"

namespace fs = std::filesystem;

namespace Kor::Testing {

namespace {

constexpr int slotCount = 4;
// Distinct entries kept per watch between two takings; one opening beyond them is told as more.
constexpr int entryCount = 32;

struct Entry {
    std::atomic<bool> written;
    char path[PATH_MAX];
};

struct Slot {
    std::atomic<bool> claimed;
    // Set once the folder is written, cleared before the slot is given back.
    std::atomic<bool> watching;
    // With its links resolved, as the system names the file of a descriptor.
    char folder[PATH_MAX];
    std::atomic<int> entriesTaken;
    std::atomic<bool> more;
    Entry entries[entryCount];
};

struct Watches {
    std::atomic<int> watching;
    Slot slots[slotCount];
};

// In memory shared with every child forked after this file's start-up: a parser child that was
// forked before a watch started (one serves many requests) still tells its openings to it.
Watches* MapWatches() {
    void* memory = mmap(nullptr, sizeof(Watches), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::perror("Cannot map the memory of the open watches");
        std::abort();
    }
    // The mapping comes zeroed, which is every member's start.
    return new (memory) Watches;
}

// Null until this file's start-up has run: an opening before it is no watch's.
Watches* theWatches = MapWatches();

bool Within(const char* path, const char* folder) {
    const std::size_t length = std::strlen(folder);
    return std::strncmp(path, folder, length) == 0 &&
           (path[length] == '\0' || path[length] == '/' || (length == 1 && folder[0] == '/'));
}

void Record(Slot& slot, const char* path) {
    const int known = std::min(slot.entriesTaken.load(), entryCount);
    for (int index = 0; index < known; ++index) {
        if (slot.entries[index].written && std::strcmp(slot.entries[index].path, path) == 0) {
            return;
        }
    }
    const int index = slot.entriesTaken++;
    if (index >= entryCount) {
        slot.more = true;
        return;
    }
    std::snprintf(slot.entries[index].path, sizeof slot.entries[index].path, "%s", path);
    slot.entries[index].written = true;
}

void Clear(Slot& slot) {
    for (Entry& entry : slot.entries) {
        entry.written = false;
    }
    slot.entriesTaken = 0;
    slot.more = false;
}

} // namespace

int NoteOpened(int descriptor, int flags) {
    Watches* const watches = theWatches;
    if (descriptor < 0 || (flags & O_PATH) != 0 || watches == nullptr || watches->watching == 0) {
        return descriptor;
    }
    const int saved = errno;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    char path[PATH_MAX];
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length > 0) {
        path[length] = '\0';
        for (Slot& slot : watches->slots) {
            if (slot.watching && Within(path, slot.folder)) {
                Record(slot, path);
            }
        }
    }
    errno = saved;
    return descriptor;
}

FILE* NoteOpened(FILE* file) {
    if (file != nullptr) {
        NoteOpened(fileno(file), 0);
    }
    return file;
}

DIR* NoteOpened(DIR* folder) {
    if (folder != nullptr) {
        NoteOpened(dirfd(folder), 0);
    }
    return folder;
}

OpenWatch::OpenWatch(const std::string& folder) : m_slot(-1) {
    const std::string resolved = fs::canonical(folder).string();
    if (theWatches == nullptr || resolved.size() >= PATH_MAX) {
        throw std::runtime_error("cannot watch " + folder);
    }
    for (int index = 0; index < slotCount; ++index) {
        Slot& slot = theWatches->slots[index];
        bool free = false;
        if (slot.claimed.compare_exchange_strong(free, true)) {
            Clear(slot);
            std::snprintf(slot.folder, sizeof slot.folder, "%s", resolved.c_str());
            slot.watching = true;
            ++theWatches->watching;
            m_slot = index;
            return;
        }
    }
    throw std::runtime_error("cannot watch " + folder + ": " + std::to_string(slotCount) + " watches are running");
}

OpenWatch::~OpenWatch() {
    Slot& slot = theWatches->slots[m_slot];
    slot.watching = false;
    --theWatches->watching;
    slot.claimed = false;
}

std::string OpenWatch::Taken() {
    Slot& slot = theWatches->slots[m_slot];
    std::set<std::string> taken;
    for (Entry& entry : slot.entries) {
        if (entry.written) {
            taken.insert(entry.path);
        }
    }
    const bool more = slot.more;
    Clear(slot);
    std::string text;
    for (const auto& path : taken) {
        text += "\n      " + path;
    }
    return more ? text + "\n      and more" : text;
}

} // namespace Kor::Testing

// The openings are interposed in PathFaults.cpp: naming one of its symbols here links those calls
// into every test binary that watches, or nothing would ever be seen.
__attribute__((used)) static void (*const linkOpeningCalls)() = &Kor::Testing::PathFaults::Clear;
