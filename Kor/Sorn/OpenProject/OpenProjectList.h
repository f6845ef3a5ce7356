#pragma once

#include <map>
#include <memory>
#include <set>

#include "Kor/Sorn/OpenProject/OpenProject.h"

namespace Kor::Sorn {

// The open project of each client connection, at most one per connection. An entry owns its
// project: erasing the entry closes the project.
class OpenProjectList
    : public std::map<std::weak_ptr<void>, std::unique_ptr<OpenProject>, std::owner_less<std::weak_ptr<void>>> {
public:
    // The connection's project; throws when it has none.
    OpenProject& Get(const std::weak_ptr<void>& connection);
    // The last entry of a live connection whose project has the index, or end(). Entries of
    // connections that are gone are erased (their projects closed) on the way.
    iterator FindProject(int index);
    // The indexes of the projects of live connections, erasing the others' entries.
    std::set<int> Indexes();

private:
    void EraseExpired();
};

} // namespace Kor::Sorn
