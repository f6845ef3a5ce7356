#pragma once

#include <string>

#include "Kor/WebSocket/TaskServer.h"

namespace Kor::Testing {

// The handler table of the test task servers, by task name:
//   "Echo"        Output = Input (null without one)
//   "Fail"        throws Kor::Exception "The handler failed on purpose."
//   "FailPlain"   throws std::runtime_error "A plain failure."
//   "FailOdd"     throws an int
//   "Progress"    progress {1,2,"first"}, then "Other" {1,1,"other"}, then {2,2,"second"}; Output "done"
//   "ProgressEdit" progress {1,2,"before"}, then sets Input "edited" true, then progress {2,2,"after"}
//   "Wait"        checks for cancellation every few milliseconds for up to 300 s
//   "EchoBuffer"  takes upload 0 of the task (time-out Input "timeout", by default the patient bound
//                 of Support/Patience.h: a 64 MB upload on a loaded machine) and sends it back as
//                 buffer 0 with the upload's descriptor; Output {"size": bytes}
//   "Download"    sends Input bytes (a count) of a repeating pattern as buffer 0
//   "Message"     sends Input as a "Message" frame
//   "BadOutput"   sets an Output that is not valid UTF-8
//   "Repeat"      Output = a text of Input (a count) letters "x"
WebSocket::TaskServer::TaskFunctions TestTaskHandlers(WebSocket::TaskServer& server);

// n bytes of the pattern "Download" sends.
std::string PatternBytes(std::size_t count);

} // namespace Kor::Testing
