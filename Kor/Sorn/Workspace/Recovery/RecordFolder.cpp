#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Kor/Core/Exception.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

[[noreturn]] void Refuse(const std::string& what, const std::string& path, const std::string& cause) {
    KOR_THROW("Cannot read " + what + " in " + path + ": " + cause + ".");
}

bool Below(const std::string& root, const std::string& path) {
    return !root.empty() && path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
           path[root.size()] == '/';
}

// Where the walk starts, opened as it stands, and the parts below it, none of them followed.
struct Way {
    std::string start;
    std::vector<std::string> parts;
};

Way WayTo(const std::string& root, const std::string& path) {
    Way way;
    fs::path below;
    if (Below(root, path)) {
        way.start = root;
        below = fs::path(path.substr(root.size())).relative_path();
    } else {
        const fs::path whole(path);
        way.start = whole.has_parent_path() ? whole.parent_path().string() : ".";
        below = whole.filename();
    }
    for (const auto& part : below) {
        if (!part.empty() && part != ".") {
            way.parts.push_back(part.string());
        }
    }
    return way;
}

} // namespace

UniqueDescriptor OpenRecordFolder(const std::string& root, const std::string& path, const std::string& what) {
    const Way way = WayTo(root, path);
    UniqueDescriptor folder(open(way.start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.IsOpen()) {
        if (errno == ENOENT) {
            return {};
        }
        Refuse(what, path, std::strerror(errno));
    }
    std::string reached = way.start;
    for (std::size_t i = 0; i < way.parts.size(); ++i) {
        const std::string& part = way.parts[i];
        reached += "/" + part;
        // Only the last folder is listed; those on the way need no more than to be searched.
        const int access = i + 1 == way.parts.size() ? O_RDONLY : O_PATH;
        const int next = openat(folder.Get(), part.c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int error = errno;
            if (error == ENOENT) {
                return {};
            }
            struct stat status {};
            if ((error == ELOOP || error == ENOTDIR) &&
                fstatat(folder.Get(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
                Refuse(what, path, reached + " is a symbolic link, which is never followed");
            }
            Refuse(what, path, std::strerror(error));
        }
        folder.Reset(next);
    }
    return folder;
}

std::vector<std::string> RecordFolderNames(const std::string& root, const std::string& path, const std::string& what) {
    std::vector<std::string> names;
    UniqueDescriptor folder = OpenRecordFolder(root, path, what);
    if (!folder.IsOpen()) {
        return names;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(folder.Get()), &closedir);
    if (!listing) {
        Refuse(what, path, std::strerror(errno));
    }
    // The listing closes the descriptor now.
    folder.Release();
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing.get());
        if (entry == nullptr) {
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    if (errno != 0) {
        Refuse(what, path, std::strerror(errno));
    }
    return names;
}

} // namespace Kor::Sorn
