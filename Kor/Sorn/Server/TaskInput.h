#pragma once

#include <optional>
#include <utility>

#include "Kor/WebSocket/Task.h"

namespace Kor::Sorn {

// A request whose members are all optional reads any value that is no object as its defaults, so
// a task that was sent a text or a list would run as if it had asked for nothing; these refuse
// such an input first, with the JSON library's type error. Null is the request with every member
// unset and passes. RequireRequestInput also refuses a task without "Input" (its out-of-range
// error); RequireRequestInputIfAny lets such a task through. Requests with required members need
// neither: their keyed lookups refuse what is no object with the library's own error.
void RequireRequestInput(const WebSocket::Task& task);
void RequireRequestInputIfAny(const WebSocket::Task& task);

// The inputs of the task handlers. A handler names its input as the type of its parameter after
// the task, and ReadInput reads it: a plain type as the JSON library reads it from "Input"
// (a task without one refused with the library's out-of-range error), std::optional of a type as
// nothing when the task has no "Input" and as that type otherwise, and these by their own rules.
namespace TaskInput {

// A request of optional members: an object, or null for nothing set.
template <typename Value>
struct Request : Value {
    explicit Request(Value value) : Value(std::move(value)) {}
};

// A Request that may also be left out: a task without "Input" asks for the defaults.
template <typename Value>
struct OptionalRequest : Value {
    explicit OptionalRequest(Value value) : Value(std::move(value)) {}
};

template <typename Value>
struct Reader {
    static Value Read(const WebSocket::Task& task) { return task.Input<Value>(); }
};

template <typename Value>
struct Reader<Request<Value>> {
    static Request<Value> Read(const WebSocket::Task& task) {
        RequireRequestInput(task);
        return Request<Value>(task.Input<Value>());
    }
};

template <typename Value>
struct Reader<std::optional<Value>> {
    static std::optional<Value> Read(const WebSocket::Task& task) {
        if (!task.is_object() || !task.contains("Input")) {
            return std::nullopt;
        }
        return Reader<Value>::Read(task);
    }
};

template <typename Value>
struct Reader<OptionalRequest<Value>> {
    static OptionalRequest<Value> Read(const WebSocket::Task& task) {
        RequireRequestInputIfAny(task);
        return OptionalRequest<Value>(task.InputOr(Value{}));
    }
};

} // namespace TaskInput

template <typename Value>
Value ReadInput(const WebSocket::Task& task) {
    return TaskInput::Reader<Value>::Read(task);
}

} // namespace Kor::Sorn
