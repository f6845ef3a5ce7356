#pragma once

#include <tuple>
#include <type_traits>
#include <utility>

#include "Kor/Sorn/OpenProject/OpenProject.h"
#include "Kor/Sorn/Server/TaskInput.h"

namespace Kor::Sorn {

namespace TaskInput {

// The inputs of a step of the open project: the types of its parameters after the task.
template <typename Step>
struct StepInputs;

template <typename... Inputs>
struct StepInputs<void (OpenProject::*)(WebSocket::Task&, Inputs...)> {
    using Values = std::tuple<std::decay_t<Inputs>...>;
};

template <typename... Inputs>
struct StepInputs<void (OpenProject::*)(WebSocket::Task&, Inputs...) const> {
    using Values = std::tuple<std::decay_t<Inputs>...>;
};

template <typename... Values>
std::tuple<Values...> ReadInputs(const WebSocket::Task& task, std::tuple<Values...>*) {
    // The elements of a braced list are evaluated from left to right.
    return std::tuple<Values...>{ReadInput<Values>(task)...};
}

} // namespace TaskInput

// Runs a step of the open project with the task and the inputs it names, read as ReadInput reads
// them before the step starts: a refused input changes nothing.
template <typename Step>
void RunStep(OpenProject& open, Step step, WebSocket::Task& task) {
    using Values = typename TaskInput::StepInputs<Step>::Values;
    auto inputs = TaskInput::ReadInputs(task, static_cast<Values*>(nullptr));
    std::apply([&](const auto&... values) { (open.*step)(task, values...); }, inputs);
}

} // namespace Kor::Sorn
