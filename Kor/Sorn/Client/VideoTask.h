#pragma once

#include "Kor/WebSocket/Task.h"

namespace Kor::Sorn::Reserved {

// The task that video-frame buffers travel under: {"Index":-1,"Type":"Video"}.
class VideoTask : public WebSocket::Task {
public:
    VideoTask() {
        SetIndex(-1);
        SetType("Video");
    }
};

} // namespace Kor::Sorn::Reserved
