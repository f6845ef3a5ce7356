#pragma once

#include <string>
#include <vector>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors {

// The undo history of the open project. Each entry is the compact JSON text of the request that
// created the action.
struct ProjectActions {
    std::vector<std::string> undo;  // newest first
    std::vector<std::string> redo;  // most recently undone first
};

KOR_JSON_DECLARE_STRUCT(ProjectActions)

} // namespace Kor::Sorn::Descriptors
