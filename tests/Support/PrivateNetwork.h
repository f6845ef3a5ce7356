#pragma once

#include <functional>
#include <string>

namespace Kor::Testing {

// Runs body on a thread of its own inside a fresh network namespace that holds only loopback,
// up, carrying multicast, with the multicast range routed to it, so that multicast DNS can be
// sent without reaching any real network. Threads that body starts share the namespace. Returns
// why the namespace could not be made or checked (empty when body ran); body never runs outside
// such a namespace. An exception that body throws is thrown on to the caller.
std::string RunInPrivateNetwork(const std::function<void()>& body);

// Moves the calling thread into such a namespace; threads and processes it starts afterwards
// share it. Called before a program starts any thread, it moves the whole program. Returns why
// it failed (empty on success).
std::string EnterPrivateNetwork();

// Runs the body in a private network (loopback only) and fails the test when it cannot be made.
void InPrivateNetwork(const std::function<void()>& body);

} // namespace Kor::Testing
