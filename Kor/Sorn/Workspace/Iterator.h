#pragma once

#include <cstddef>
#include <vector>

namespace Kor::Sorn {

// Breadth-first walk over a tree of groups: the start group, its children in list order, their
// children, and so on. Children are taken when the walk moves past their parent, so an edit may
// detach children of the current group before moving on without the walk ever reaching them.
// Use Iterator<const G> to walk a const tree.
template <typename G>
class Iterator {
public:
    explicit Iterator(G& start) { m_groups.push_back(&start); }

    explicit operator bool() const { return m_position < m_groups.size(); }
    G& operator*() const { return *m_groups[m_position]; }
    G* operator->() const { return m_groups[m_position]; }

    Iterator& operator++() {
        for (auto& child : m_groups[m_position]->groups) {
            m_groups.push_back(&child);
        }
        ++m_position;
        return *this;
    }

private:
    std::vector<G*> m_groups;
    std::size_t m_position = 0;
};

} // namespace Kor::Sorn
