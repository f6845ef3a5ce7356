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

} // namespace

OpenWatch::OpenWatch(const std::string& folder) : m_watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!m_watch.IsOpen()) {
        throw std::runtime_error(std::string("cannot watch: ") + std::strerror(errno));
    }
    const auto add = [this](const fs::path& path) {
        const int watch = inotify_add_watch(m_watch.Get(), path.c_str(), watchedEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (watch < 0) {
            throw std::runtime_error("cannot watch " + path.string() + ": " + std::strerror(errno));
        }
        m_folders[watch] = path.string();
    };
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
    alignas(inotify_event) char buffer[16384];
    for (ssize_t length; (length = read(m_watch.Get(), buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & watchedEvents) == 0) {
                continue;
            }
            const auto folder = m_folders.find(event->wd);
            const std::string place = folder == m_folders.end() ? "?" : folder->second;
            taken.insert(event->len > 0 ? place + "/" + event->name : place);
        }
    }
    std::string text;
    for (const auto& path : taken) {
        text += "\n      " + path;
    }
    return text;
}

} // namespace Kor::Testing
