#include "Support/OpenWatch.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

#include <sys/inotify.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Kor::Testing {

namespace {

constexpr std::uint32_t watchedEvents = IN_OPEN | IN_ACCESS;

UniqueDescriptor NewWatch() {
    UniqueDescriptor watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch.IsOpen()) {
        throw std::runtime_error(std::string("cannot watch: ") + std::strerror(errno));
    }
    return watch;
}

int AddWatch(const UniqueDescriptor& watch, const fs::path& folder) {
    const int added = inotify_add_watch(watch.Get(), folder.c_str(), watchedEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (added < 0) {
        throw std::runtime_error("cannot watch " + folder.string() + ": " + std::strerror(errno));
    }
    return added;
}

// Calls the function with each event that has come since the last call.
template <typename Function>
void ReadEvents(const UniqueDescriptor& watch, const Function& function) {
    alignas(inotify_event) char buffer[16384];
    for (ssize_t length; (length = read(watch.Get(), buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & watchedEvents) != 0) {
                function(*event);
            }
        }
    }
}

} // namespace

OpenWatch::OpenWatch(const std::string& folder) : m_watch(NewWatch()) {
    const auto add = [this](const fs::path& path) { m_folders[AddWatch(m_watch, path)] = path.string(); };
    add(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_directory() && !entry.is_symlink()) {
            add(entry.path());
        }
    }
    // The listing above is the watch's own.
    Taken();
}

std::string OpenWatch::Taken() {
    std::set<std::string> taken;
    ReadEvents(m_watch, [&](const inotify_event& event) {
        const auto folder = m_folders.find(event.wd);
        const std::string place = folder == m_folders.end() ? "?" : folder->second;
        taken.insert(event.len > 0 ? place + "/" + event.name : place);
    });
    std::string text;
    for (const auto& path : taken) {
        text += "\n      " + path;
    }
    return text;
}

ListingWatch::ListingWatch(const std::string& folder) : m_watch(NewWatch()) {
    AddWatch(m_watch, folder);
}

bool ListingWatch::Listed() {
    // An event with a name is an entry's in the folder, not the folder's own.
    ReadEvents(m_watch, [this](const inotify_event& event) { m_listed = m_listed || event.len == 0; });
    return m_listed;
}

} // namespace Kor::Testing
