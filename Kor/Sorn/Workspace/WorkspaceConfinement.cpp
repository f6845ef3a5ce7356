#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

// Component-wise, so that "/w/ab" does not count as inside "/w/a".
bool StartsWith(const fs::path& path, const fs::path& prefix) {
    auto part = path.begin();
    for (const auto& expected : prefix) {
        if (expected.empty()) {
            continue;
        }
        if (part == path.end() || *part != expected) {
            return false;
        }
        ++part;
    }
    return true;
}

// The path with every link on the way resolved; a dangling link, whose target a write would
// create wherever it points, resolves to nothing.
bool Resolve(const fs::path& path, fs::path& resolved) {
    std::error_code error;
    fs::path current;
    for (const auto& part : path) {
        current /= part;
        const auto status = fs::symlink_status(current, error);
        if (error && error != std::errc::no_such_file_or_directory) {
            return false;
        }
        if (fs::is_symlink(status) && !fs::exists(fs::status(current, error))) {
            return false;
        }
    }
    resolved = fs::weakly_canonical(path, error);
    return !error;
}

// The number of the project whose folder below the projects holds the path, or 0.
std::int32_t ProjectHolding(const fs::path& path, const fs::path& projects) {
    const fs::path relative = path.lexically_relative(projects);
    if (relative.empty() || *relative.begin() == "..") {
        return 0;
    }
    return std::max(NameIndex(relative.begin()->string(), Workspace::ProjectPrefix()), 0);
}

} // namespace

void Workspace::RecoverProjectHolding(const std::string& path) const {
    std::set<std::int32_t> projects{
        ProjectHolding(fs::path(path).lexically_normal(), fs::path(ProjectsDirectory()).lexically_normal())};
    // A link elsewhere in the workspace may lead into a project's folder.
    std::error_code unresolved;
    std::error_code projectsUnresolved;
    const fs::path resolved = fs::weakly_canonical(path, unresolved);
    const fs::path projectsResolved = fs::weakly_canonical(ProjectsDirectory(), projectsUnresolved);
    if (!unresolved && !projectsUnresolved) {
        projects.insert(ProjectHolding(resolved, projectsResolved));
    }
    for (const std::int32_t project : projects) {
        RecoverProject(project);
    }
}

bool Workspace::ResolvesInside(const std::string& path, const std::string& directory) {
    std::error_code error;
    const fs::path base = fs::canonical(directory, error);
    fs::path resolved;
    return !error && Resolve(fs::absolute(path, error), resolved) && !error && StartsWith(resolved, base);
}

std::string Workspace::ConfinedPath(const std::string& relative) const {
    RequireRoot();
    const auto refuse = [&relative] {
        KOR_THROW("Cannot access file " + relative + ".  It is not in the workspace.");
    };
    const auto start = relative.find_first_not_of('/');
    if (start == std::string::npos || relative.find('\0') != std::string::npos) {
        refuse();
    }
    const std::string inside = relative.substr(start);
    for (const auto& part : fs::path(inside)) {
        if (part == "..") {
            refuse();
        }
    }
    const std::string path = m_root + "/" + inside;
    if (!ResolvesInside(path, m_root)) {
        refuse();
    }
    return path;
}

} // namespace Kor::Sorn
