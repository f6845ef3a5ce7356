/*
 * Derives the colours of inner groups from the groups without children below them, whose own
 * colours are the input and stay untouched. UpdateColors lists the tree parents first, then
 * resolves that list backwards, keeping a state per group so that each parent looks only at its
 * direct children.
 */
#include <unordered_map>
#include <vector>

#include "Kor/Sorn/Workspace/Iterator.h"
#include "Kor/Sorn/Workspace/Project.h"

namespace Kor::Sorn {

namespace {

// Uncolored and Mixed both leave an inner group without a colour, so the colour alone could not
// tell the parent that a difference lies below.
enum class State { Unresolved, Uncolored, Mixed, Uniform };

} // namespace

bool SameColor(const std::vector<float>& left, const std::vector<float>& right) {
    if (left.size() != right.size()) {
        return false;
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (!(left[i] == right[i])) {
            return false;
        }
    }
    return true;
}

// One pass from the deepest groups up: in reverse breadth-first order every child is resolved
// before its parent, so no group is looked at twice.
void UpdateColors(Project::Group& group) {
    std::vector<Project::Group*> order;
    for (Iterator<Project::Group> visited(group); visited; ++visited) {
        order.push_back(&*visited);
    }
    std::unordered_map<const Project::Group*, State> states;
    for (auto current = order.rbegin(); current != order.rend(); ++current) {
        Project::Group& resolving = **current;
        if (resolving.groups.empty()) {
            states[&resolving] = resolving.color.empty() ? State::Uncolored : State::Uniform;
            continue;
        }
        State state = State::Uncolored;
        const std::vector<float>* reference = nullptr;
        for (const auto& child : resolving.groups) {
            const State childState = states.at(&child);
            // Uncoloured children do not count: red, none and red give red, while red, none and
            // blue leave no colour.
            if (childState == State::Uncolored) {
                continue;
            }
            if (childState == State::Mixed) {
                state = State::Mixed;
                break;
            }
            if (reference == nullptr) {
                state = State::Uniform;
                reference = &child.color;
            } else if (!SameColor(*reference, child.color)) {
                state = State::Mixed;
                break;
            }
        }
        states[&resolving] = state;
        if (state == State::Uniform) {
            resolving.color = *reference;
        } else {
            // Drops any colour the inner group had before.
            resolving.color.clear();
        }
    }
}

} // namespace Kor::Sorn
