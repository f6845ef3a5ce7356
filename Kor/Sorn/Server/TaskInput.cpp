/*
 * Stops a task whose input is neither an object nor null by throwing, before its handler reads
 * that input as a request.
 */
#include "Kor/Sorn/Server/TaskInput.h"

#include "Kor/Core/JsonChecks.h"

namespace Kor::Sorn {

void RequireRequestInput(const WebSocket::Task& task) {
    const auto& input = task.at("Input");
    if (!input.is_object() && !input.is_null()) {
        JsonChecks::ThrowTypeError(input, "object");
    }
}

void RequireRequestInputIfAny(const WebSocket::Task& task) {
    if (task.is_object() && task.contains("Input")) {
        RequireRequestInput(task);
    }
}

} // namespace Kor::Sorn
