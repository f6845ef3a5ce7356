#pragma once

#include <map>
#include <vector>

#include "Kor/Core/RigidTransform.h"
#include "Kor/Sorn/Workspace/Project.h"

namespace Kor::Testing {

// root 0
//  +- plain 1 "Group-1" (rotated, moved)
//  |   +- scan group 2 holding scan 2 (moved)
//  |   +- plain 3 "Group-3" (rotated)
//  |       +- scan group 4 holding scan 3
//  +- scan group 5 holding scan 5 (rotated)
Sorn::Project SampleProject();

// Every transform compared within the tolerance, both ways.
bool Near(const RigidTransform& left, const RigidTransform& right, double tolerance = 1e-9);

// The world transform of every scan group by scan index.
std::map<std::int32_t, RigidTransform> ScanPoses(const Sorn::Project& project);

// All group indexes in breadth-first order.
std::vector<std::int32_t> GroupIndexes(const Sorn::Project& project);

// The indexes of a group's children in list order.
std::vector<std::int32_t> ChildIndexes(const Sorn::Project::Group& group);

} // namespace Kor::Testing
