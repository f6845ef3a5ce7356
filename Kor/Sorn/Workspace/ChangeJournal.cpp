#include "Kor/Sorn/Workspace/ChangeJournal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

const std::string kept = "K-";
const std::string absent = "A-";
constexpr std::size_t longestName = 255;

std::string Folder(const std::string& directory) {
    return directory + "/Change";
}
std::string CommittedFolder(const std::string& directory) {
    return directory + "/Committed";
}

// A path relative to the root as one file name: "%" and "/" are written as their hex codes.
std::string Encode(const std::string& relative) {
    std::string name;
    for (const char c : relative) {
        if (c == '%') {
            name += "%25";
        } else if (c == '/') {
            name += "%2F";
        } else {
            name += c;
        }
    }
    return name;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The relative path of an encoded name, or "" when the name is not one that Encode gives of a
// path inside the root: the folder lies in the workspace, which other programs may change too.
std::string Decode(const std::string& name) {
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

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Removes a name; one that is gone already is no error.
void Unlink(const std::string& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        KOR_THROW("Cannot remove " + path + ": " + std::strerror(errno) + ".");
    }
}

// The entries of a record are files, so a plain removal serves, with any other entry still gone.
void EmptyFolder(const std::string& folder) {
    for (const auto& name : Names(folder)) {
        const std::string entry = folder + "/" + name;
        if (unlink(entry.c_str()) != 0 && errno != ENOENT) {
            fs::remove_all(entry);
        }
    }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The place of a path relative to the root when it lies in one of the scope's folders, else "".
std::string PlaceInScope(const ChangeScope& scope, const std::string& relative) {
    const std::string place = scope.root + "/" + relative;
    for (const auto& folder : scope.folders) {
        if (StartsWith(place, folder + "/")) {
            return place;
        }
    }
    return {};
}

// Puts back what one entry records; true when the name did not hold its first file.
bool PutBackEntry(const ChangeScope& scope, const std::string& folder, const std::string& name) {
    const std::string entry = folder + "/" + name;
    const bool isKept = StartsWith(name, kept);
    const std::string relative = isKept || StartsWith(name, absent) ? Decode(name.substr(kept.size())) : "";
    const std::string place = relative.empty() ? "" : PlaceInScope(scope, relative);
    struct stat now {};
    const bool present = !place.empty() && lstat(place.c_str(), &now) == 0;
    // A record names files only: a folder in the place is none of its business either.
    if (place.empty() || (present && S_ISDIR(now.st_mode))) {
        LOG(WARNING) << "Removing " << entry << ", which is no record of a change of these files.";
        fs::remove_all(entry);
        return false;
    }
    bool changed = present;
    if (isKept) {
        struct stat first {};
        changed = !present || lstat(entry.c_str(), &first) != 0 || !SameFile(first, now);
        if (changed && std::rename(entry.c_str(), place.c_str()) != 0) {
            KOR_THROW("Cannot put back " + place + ": " + std::strerror(errno) + ".");
        }
    } else if (present) {
        std::error_code error;
        fs::remove(place, error);
        if (error) {
            KOR_THROW("Cannot remove " + place + ": " + error.message() + ".");
        }
    }
    Unlink(entry);
    return changed;
}

bool PutBackFolder(const ChangeScope& scope, const std::string& folder) {
    bool changed = false;
    for (const auto& name : Names(folder)) {
        changed = PutBackEntry(scope, folder, name) || changed;
    }
    return changed;
}

bool HasEntries(const std::string& folder) {
    std::error_code error;
    const fs::directory_iterator entries(folder, error);
    return !error && entries != fs::directory_iterator();
}

} // namespace

ChangeJournal::ChangeJournal(ChangeScope scope, std::string directory)
    : m_scope(std::move(scope)), m_directory(std::move(directory)) {
    const std::string folder = Folder(m_directory);
    const std::string committed = CommittedFolder(m_directory);
    // The folder of the last committed record becomes this one's by a rename, which needs no
    // space: a change that frees nothing, such as an undo on a full disk, can still run. The
    // rename fails onto a folder that still holds a record, which is put back first.
    if (std::rename(committed.c_str(), folder.c_str()) != 0) {
        const int error = errno;
        if (error != ENOENT && error != EEXIST && error != ENOTEMPTY) {
            KOR_THROW("Cannot record a change in " + m_directory + ": " + std::strerror(error) + ".");
        }
        PutBackLeft(m_scope, m_directory);
        if (error == ENOENT) {
            fs::create_directories(m_directory);
            if (mkdir(folder.c_str(), 0700) == 0) {
                m_origin = Origin::Made;
            } else if (errno != EEXIST) {
                KOR_THROW("Cannot record a change in " + m_directory + ": " + std::strerror(errno) + ".");
            }
            m_open = true;
            return;
        }
        if (std::rename(committed.c_str(), folder.c_str()) != 0) {
            KOR_THROW("Cannot record a change in " + m_directory + ": " + std::strerror(errno) + ".");
        }
    }
    m_origin = Origin::Reused;
    m_open = true;
}

ChangeJournal::~ChangeJournal() {
    if (!m_open) {
        return;
    }
    try {
        PutBack();
    } catch (const std::exception& error) {
        LOG(ERROR) << "Cannot put back a change that was cut short in " << m_directory << ": " << error.what()
                   << " It is put back when the project is next changed, opened or closed, or when the workspace "
                      "next starts.";
    }
}

bool ChangeJournal::PutBack() {
    if (!m_open) {
        return false;
    }
    const bool changed = PutBackFolder(m_scope, Folder(m_directory));
    m_open = false;
    // A change that failed leaves the directory as it found it.
    if (m_origin == Origin::Made) {
        rmdir(Folder(m_directory).c_str());
    } else if (m_origin == Origin::Reused) {
        std::rename(Folder(m_directory).c_str(), CommittedFolder(m_directory).c_str());
    }
    return changed;
}

void ChangeJournal::Record(const std::string& path) {
    KOR_ASSERT(m_open);
    const std::string prefix = m_scope.root + "/";
    const std::string relative = StartsWith(path, prefix) ? path.substr(prefix.size()) : "";
    if (relative.empty() || PlaceInScope(m_scope, relative) != path) {
        KOR_THROW("Cannot record " + path + ": it lies outside the folders of the change.");
    }
    const std::string encoded = Encode(relative);
    if (std::find(m_entries.begin(), m_entries.end(), kept + encoded) != m_entries.end() ||
        std::find(m_entries.begin(), m_entries.end(), absent + encoded) != m_entries.end()) {
        return;
    }
    const auto fail = [&path](const std::string& cause) {
        KOR_THROW("Cannot record " + path + " before changing it: " + cause + ".");
    };
    if (kept.size() + encoded.size() > longestName) {
        fail("its name is too long");
    }
    const std::string entry = Folder(m_directory) + "/" + kept + encoded;
    if (link(path.c_str(), entry.c_str()) != 0) {
        const int error = errno;
        struct stat status {};
        const bool missing = lstat(path.c_str(), &status) != 0;
        if (missing && errno == ENOENT) {
            const std::string marker = Folder(m_directory) + "/" + absent + encoded;
            const int descriptor = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (descriptor < 0) {
                fail(std::strerror(errno));
            }
            close(descriptor);
            m_entries.push_back(absent + encoded);
            return;
        }
        if (!missing && S_ISDIR(status.st_mode)) {
            fail("it is a folder");
        } else if (!missing && (error == EPERM || error == ENOTSUP || error == EMLINK)) {
            // File systems without hard links (FAT, exFAT, some network shares) get a copy.
            std::error_code copying;
            fs::copy_file(path, entry, copying);
            if (copying) {
                fail(copying.message());
            }
        } else {
            fail(std::strerror(error));
        }
    }
    m_entries.push_back(kept + encoded);
}

void ChangeJournal::Commit() {
    KOR_ASSERT(m_open);
    const std::string folder = Folder(m_directory);
    const std::string committed = CommittedFolder(m_directory);
    if (std::rename(folder.c_str(), committed.c_str()) != 0) {
        KOR_THROW("Cannot complete the change recorded in " + m_directory + ": " + std::strerror(errno) + ".");
    }
    m_open = false;
    // The change stands whatever follows. The emptied folder waits for the next record, which
    // takes it as it is: one that cannot be emptied goes, so that no name of this change can
    // ever be put back by a later one. The entries are known, so they go without a listing.
    try {
        for (const auto& name : m_entries) {
            const std::string entry = committed + "/" + name;
            if (unlink(entry.c_str()) != 0 && errno != ENOENT) {
                KOR_THROW("Cannot remove " + entry + ": " + std::strerror(errno) + ".");
            }
        }
    } catch (const std::exception& error) {
        LOG(WARNING) << "Cannot empty the record of a change that stands: " << error.what();
        std::error_code ignored;
        fs::remove_all(committed, ignored);
        for (int number = 0; PathExists(committed) && number < 100; ++number) {
            std::rename(committed.c_str(), (m_directory + "/Stale-" + std::to_string(number)).c_str());
        }
        if (PathExists(committed)) {
            LOG(ERROR) << "Cannot remove " << committed << ", which holds names of a change that stands.";
        }
    }
}

bool ChangeJournal::PutBackLeft(const ChangeScope& scope, const std::string& directory) {
    // Names left in the folder of a committed record belong to a change that stands.
    if (HasEntries(CommittedFolder(directory))) {
        EmptyFolder(CommittedFolder(directory));
    }
    if (!Left(directory)) {
        return false;
    }
    LOG(WARNING) << "Putting back a change that was cut short in " << directory << ".";
    PutBackFolder(scope, Folder(directory));
    return true;
}

bool ChangeJournal::Left(const std::string& directory) {
    return HasEntries(Folder(directory));
}

} // namespace Kor::Sorn
