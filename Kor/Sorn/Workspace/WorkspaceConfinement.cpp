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
    // The workspace follows no link below its root, wherever it leads: a link on the way is named
    // as such. The steps on the file reach it from the root through folders alone (OpenFile,
    // WriteFile), which keeps a link swapped in later out of the way as well.
    RequireNoLink(path);
    return path;
}

} // namespace Kor::Sorn
