#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include <glog/logging.h>

#include "Engine.h"
#include "ErrorText.h"
#include "Kor/Core/String.h"

namespace Kor::Sorn {

// Only the I/O thread sends at once, and only while the line is empty, so a relay of a user
// interface never overtakes one that waits in the line; other threads only add to it.
void Engine::RelayInOrder(LinkSend send, bool startLine) {
    auto link = CurrentLink();
    {
        std::lock_guard<std::mutex> lock(_relayLineMutex);
        if (_relaysInLine > 0 || startLine) {
            ++_relaysInLine;
            _relayLine.Post([this, send = std::move(send), link = std::move(link)] {
                try {
                    send(link);
                } catch (const std::exception& error) {
                    LOG(WARNING) << "Cannot relay to the scanner: " << EscapedControls(ErrorText(error));
                }
                std::lock_guard<std::mutex> lock(_relayLineMutex);
                --_relaysInLine;
            });
            return;
        }
    }
    send(link);
}

} // namespace Kor::Sorn
