#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Kor/WebSocket/Task.h"
#include "Kor/WebSocket/TaskServer.h"

namespace Kor::Sorn {

// The task that a long project operation reports its progress on: the received task's "Index"
// and "Type" only, so that progress messages do not echo the request, and a "Progress" object
// that keeps every entry set on it. Fails with the JSON library's error when "Index" is not a
// number.
WebSocket::Task ProgressTask(const WebSocket::Task& task);

// Step text, current count and total count.
using CountingProgress = std::function<void(const std::string&, std::int32_t, std::int32_t)>;

// Checks for cancellation, then sends the text and the counts as they come under the progress
// name on the progress task, which must outlive the relay.
CountingProgress ProgressRelay(WebSocket::TaskServer& server, const std::weak_ptr<void>& connection,
                               WebSocket::Task& progressTask, const std::string& name);

} // namespace Kor::Sorn
