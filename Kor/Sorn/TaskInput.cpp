/*
 * Checks the shape of a task's "Input" before its members are read.
 */
#include "Kor/Sorn/TaskInput.h"

#include "Kor/Core/JsonChecks.h"

namespace Kor::Sorn {

void RequireObjectInput(const WebSocket::Task& task) {
    const auto& input = task.at("Input");
    if (!input.is_object()) {
        JsonChecks::ThrowTypeError(input, "object");
    }
}

void RequireObjectInputIfAny(const WebSocket::Task& task) {
    // A null "Input" counts as present and is refused.
    if (task.is_object() && task.contains("Input")) {
        RequireObjectInput(task);
    }
}

} // namespace Kor::Sorn
