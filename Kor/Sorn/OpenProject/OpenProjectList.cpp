/*
 * Looks up open projects by connection or by project index; the index lookups first drop entries
 * of expired connections, while the lookup by connection leaves the map unchanged.
 */
#include "Kor/Sorn/OpenProject/OpenProjectList.h"

#include "Kor/Core/Exception.h"

namespace Kor::Sorn {

OpenProject& OpenProjectList::Get(const std::weak_ptr<void>& connection) {
    const auto found = find(connection);
    if (found == end() || !found->second) {
        KOR_THROW("No project is open.");
    }
    return *found->second;
}

void OpenProjectList::EraseExpired() {
    for (auto entry = begin(); entry != end();) {
        // Erasing invalidates the entry's iterator, so the loop goes on from the one erase
        // returns.
        entry = entry->first.expired() ? erase(entry) : std::next(entry);
    }
}

OpenProjectList::iterator OpenProjectList::FindProject(int index) {
    EraseExpired();
    auto found = end();
    // No early exit: if two entries hold index 7, the later in map order wins.
    for (auto entry = begin(); entry != end(); ++entry) {
        if (entry->second && entry->second->project.index == index) {
            found = entry;
        }
    }
    return found;
}

std::set<int> OpenProjectList::Indexes() {
    EraseExpired();
    std::set<int> indexes;
    for (const auto& entry : *this) {
        if (entry.second) {
            indexes.insert(entry.second->project.index);
        }
    }
    return indexes;
}

} // namespace Kor::Sorn
