#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Kor/Core/RigidTransform.h"
#include "Kor/Sorn/Settings/Align.h"

namespace Kor::Sorn {

class Project;
class Workspace;

// Step text, step number and step count; may throw to cancel. An empty function reports nothing.
using AlignProgress = std::function<void(const std::string&, std::int32_t, std::int32_t)>;

// The transform that, composed after the source group's own transform, places the source group's
// scans onto the target group's, in the frame of the source's parent. Changes nothing; a failed
// alignment throws and is never returned as a result.
RigidTransform Align(const Settings::Align& request, const Project& project, const Workspace& workspace,
                     const AlignProgress& progress);

} // namespace Kor::Sorn
