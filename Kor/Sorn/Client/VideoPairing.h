#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "Kor/WebSocket/Buffer.h"

namespace Kor::Sorn {

// Pairs the video frames of the two cameras by their frame number, whatever order they arrive
// in: a frame waits for its partner, and a frame whose partner never comes is dropped once a
// newer pair is complete, never paired with another frame.
class VideoPairing {
public:
    using Pair = std::array<WebSocket::Buffer, 2>;

    // Frames this many numbers older than the newest one are dropped unpaired, so that a camera
    // that stops sending does not make the other camera's frames pile up.
    static constexpr std::int64_t keptNumbers = 16;

    // Adds a camera's frame (camera 0 or 1); its descriptor gives the number. A second frame of
    // the same camera and number replaces the first.
    void Add(int camera, WebSocket::Buffer frame);
    // The complete pair with the highest number, by camera; it and every older frame are gone
    // afterwards.
    std::optional<Pair> TakeNewest();
    void Clear();

private:
    std::map<std::int64_t, std::array<std::optional<WebSocket::Buffer>, 2>> m_frames;
};

} // namespace Kor::Sorn
