/*
 * Keeps a depth-first walk as a stack of levels: a caller takes an entry from NextName, hands an
 * opened folder to Enter, and returns through Leave. The position in a level's names ties the
 * methods together, since the name just before it is the folder that the level below stands for;
 * paths and the way back are read from it. Enter closes the shallowest held folder past the limit,
 * and Leave opens it again, through ReopenParent first and WalkBackDown second.
 */
#include "Kor/Sorn/Workspace/Recovery/TreeDescent.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace Kor::Sorn {

namespace {

using FileSystem::FolderHandle;

// The folders held open at once below the start: enough that a walk rarely opens one again,
// few enough that any process has the descriptors.
constexpr std::size_t heldLevels = 32;

constexpr int examined = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;

const char* const movedCause = "it was moved elsewhere meanwhile, and is not followed there";

} // namespace

int Examine(const FolderHandle& folder, const std::string& name, TreeDescent::Status& status) {
    return statx(folder.Descriptor(), name.c_str(), examined, STATX_BASIC_STATS, &status) == 0 ? 0 : errno;
}

int Examine(const FolderHandle& folder, TreeDescent::Status& status) {
    // The empty name with AT_EMPTY_PATH makes statx judge the descriptor itself, so the answer
    // holds even when the folder's name has changed.
    return statx(folder.Descriptor(), "", examined | AT_EMPTY_PATH, STATX_BASIC_STATS, &status) == 0 ? 0 : errno;
}

bool IsMountPoint(const TreeDescent::Status& status, const TreeDescent::Status& folder) {
    const bool otherDevice =
        status.stx_dev_major != folder.stx_dev_major || status.stx_dev_minor != folder.stx_dev_minor;
    // A clear attribute bit means "no mount point" only when the mask says that the attribute was
    // reported at all.
    const bool reported = (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
    // A folder bind-mounted from the same file system has the same device, so only the attribute
    // shows it.
    return (reported && (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) ||
           (S_ISDIR(status.stx_mode) && otherDevice);
}

bool SameFolder(const TreeDescent::Status& status, const TreeDescent::Status& known) {
    return status.stx_ino == known.stx_ino && status.stx_dev_major == known.stx_dev_major &&
           status.stx_dev_minor == known.stx_dev_minor;
}

// The start's handle is kept by reference and must outlive the walk.
TreeDescent::TreeDescent(const FolderHandle& folder, const Status& status, std::string name, std::string path)
    : m_start(folder), m_path(std::move(path)) {
    Level start;
    start.status = status;
    start.names.push_back(std::move(name));
    m_levels.push_back(std::move(start));
}

const FolderHandle& TreeDescent::Folder() const {
    return m_levels.size() == 1 ? m_start : m_levels.back().folder;
}

bool TreeDescent::NextName(std::string& name) {
    Level& level = m_levels.back();
    if (level.next == level.names.size()) {
        return false;
    }
    // Moving on at once leaves the entry being visited at next - 1, where LastName, LevelPath and
    // Leave look for it.
    name = level.names[level.next++];
    return true;
}

const std::string& TreeDescent::LastName() const {
    const Level& level = m_levels.back();
    return level.names[level.next - 1];
}

void TreeDescent::Enter(FolderHandle folder, const Status& status, std::vector<std::string> names) {
    Level level;
    level.folder = std::move(folder);
    level.status = status;
    level.names = std::move(names);
    m_levels.push_back(std::move(level));
    // The levels from m_firstHeld down are held. Entering level 33 makes 34 levels with the first
    // held at 1, so 33 are open, and level 1 is closed.
    if (m_levels.size() - m_firstHeld > heldLevels) {
        m_levels[m_firstHeld++].folder = FolderHandle();
    }
}

// Needs a level below the start, or the index above would wrap around. When WalkBackDown gives a
// level up, it has already dropped the levels, so nothing more is popped here.
std::optional<UndeletablePart> TreeDescent::Leave() {
    const std::size_t above = m_levels.size() - 2;
    if (above >= 1 && !m_levels[above].folder.IsOpen() && !ReopenParent()) {
        if (auto lost = WalkBackDown()) {
            return lost;
        }
    }
    // The folder left must still stand at its name, or the name is another entry's by now.
    const Level& holder = m_levels[above];
    Status found{};
    std::optional<UndeletablePart> lost;
    if (Examine(above == 0 ? m_start : holder.folder, holder.names[holder.next - 1], found) != 0 ||
        !SameFolder(found, m_levels.back().status)) {
        // The path is built before the pop, while the level still counts.
        lost = UndeletablePart{LevelPath(m_levels.size() - 1), movedCause};
    }
    m_levels.pop_back();
    // Keeps m_firstHeld within the levels that remain, and at 1 when only the start is left.
    m_firstHeld = std::max<std::size_t>(1, std::min(m_firstHeld, m_levels.size() - 1));
    return lost;
}

bool TreeDescent::ReopenParent() {
    const std::size_t above = m_levels.size() - 2;
    int error = 0;
    FolderHandle parent = Folder().Child("..", error, std::string());
    Status status{};
    // If the folder below was moved, its ".." is a different folder, which the comparison with the
    // remembered status turns down.
    if (error != 0 || Examine(parent, status) != 0 || !SameFolder(status, m_levels[above].status)) {
        return false;
    }
    m_levels[above].folder = std::move(parent);
    m_firstHeld = above;
    return true;
}

std::optional<UndeletablePart> TreeDescent::WalkBackDown() {
    // Every level between the start and the deepest is closed here: those held lie below.
    const std::size_t above = m_levels.size() - 2;
    FolderHandle at;
    for (std::size_t level = 1; level <= above; ++level) {
        const Level& holder = m_levels[level - 1];
        int error = 0;
        FolderHandle next = (level == 1 ? m_start : at).Child(holder.names[holder.next - 1], error, std::string());
        Status status{};
        if (error == 0) {
            error = Examine(next, status);
        }
        if (error != 0 || !SameFolder(status, m_levels[level].status)) {
            // A missing name, a link, a non-folder or another folder at the name all count as
            // moved; other errors, such as EACCES, keep the system's own words.
            UndeletablePart lost{LevelPath(level), error != 0 && error != ENOENT && error != ELOOP && error != ENOTDIR
                                                       ? std::strerror(error)
                                                       : movedCause};
            // Drops the lost level and those below it, so the walk resumes at the last one found.
            // If level 5 is lost, level 4 becomes the deepest and takes the handle just opened.
            m_levels.resize(level);
            if (level > 1) {
                m_levels.back().folder = std::move(at);
            }
            m_firstHeld = std::max<std::size_t>(1, level - 1);
            return lost;
        }
        at = std::move(next);
    }
    m_levels[above].folder = std::move(at);
    m_firstHeld = above;
    return std::nullopt;
}

std::string TreeDescent::LevelPath(std::size_t level) const {
    std::string path = m_path;
    // Starts at 2 because m_path already names level 1. With m_path "/t" and last names "a" in
    // level 1 and "b" in level 2, level 3 is "/t/a/b".
    for (std::size_t below = 2; below <= level; ++below) {
        const Level& holder = m_levels[below - 1];
        path += "/" + holder.names[holder.next - 1];
    }
    return path;
}

std::string TreeDescent::PathOf(const std::string& name) const {
    // At the start the name is not used, as m_path already stands for its single entry.
    return m_levels.size() == 1 ? m_path : LevelPath(m_levels.size() - 1) + "/" + name;
}

} // namespace Kor::Sorn
