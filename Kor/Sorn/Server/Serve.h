#pragma once

// How a handler of the task table is called: its arguments read, in the order of its parameters,
// before it runs. Only the files that build a handler table include this, so the handlers'
// calls are instantiated there alone.

#include <tuple>
#include <type_traits>
#include <utility>

#include "Kor/Sorn/Server/OpenProjectStep.h"
#include "Kor/Sorn/Server/ProcessingServer.h"

namespace Kor::Sorn {

template <typename Parameter>
decltype(auto) ProcessingServer::Argument(Connection& connection, Task& task) {
    using Value = std::decay_t<Parameter>;
    if constexpr (std::is_same_v<Value, Sorn::OpenProject>) {
        return _openProjects.Get(connection);
    } else if constexpr (std::is_same_v<Value, WebSocket::Buffer>) {
        return GetBuffer(connection, task, 0, _uploadTimeoutMilliseconds);
    } else {
        return ReadInput<Value>(task);
    }
}

template <typename Self, typename... Parameters>
WebSocket::TaskServer::TaskFunction ProcessingServer::Serve(Self& server,
                                                            void (Self::*handler)(Connection&, Task&, Parameters...)) {
    return [&server, handler](Connection& connection, Task& task) {
        // The open project is held by reference, everything else by value.
        using Arguments = std::tuple<std::conditional_t<std::is_same_v<std::decay_t<Parameters>, Sorn::OpenProject>,
                                                        Parameters, std::decay_t<Parameters>>...>;
        // The elements of a braced list are evaluated from left to right: the arguments are taken
        // in the order of the parameters.
        Arguments arguments{server.template Argument<Parameters>(connection, task)...};
        std::apply(
            [&](auto&&... values) { (server.*handler)(connection, task, std::forward<decltype(values)>(values)...); },
            std::move(arguments));
    };
}

template <typename Step>
WebSocket::TaskServer::TaskFunction ProcessingServer::ServeOpenProject(Step step) {
    // The open project first: a step is not refused for its input while no project is open.
    return [this, step](Connection& connection, Task& task) { RunStep(_openProjects.Get(connection), step, task); };
}

} // namespace Kor::Sorn
