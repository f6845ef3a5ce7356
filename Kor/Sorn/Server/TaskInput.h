#pragma once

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

} // namespace Kor::Sorn
