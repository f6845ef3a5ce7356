/*
 * Collects the frames of two cameras in a map keyed by frame number, with one slot per camera. Add
 * fills a slot and trims old numbers; TakeNewest searches from the highest number down and hands
 * out the first entry with both slots filled.
 */
#include "Kor/Sorn/Client/VideoPairing.h"

#include "Kor/Core/Exception.h"
#include "Kor/Core/JsonChecks.h"

namespace Kor::Sorn {

void VideoPairing::Add(int camera, WebSocket::Buffer frame) {
    if (camera != 0 && camera != 1) {
        KOR_THROW("A video frame of camera " + std::to_string(camera) + " cannot be paired.");
    }
    // Read before the move below, which empties the frame.
    const auto number = JsonChecks::ReadInteger<std::int64_t>(frame.descriptor.at("number"), "frame number");
    m_frames[number][static_cast<std::size_t>(camera)] = std::move(frame);
    // The highest number held, not the latest arrival: with 100 held, 85 stays and a late 84 is
    // dropped at once.
    const auto newest = m_frames.rbegin()->first;
    // Unsigned, so that numbers from both ends of the range do not overflow.
    while (static_cast<std::uint64_t>(newest) - static_cast<std::uint64_t>(m_frames.begin()->first) >=
           static_cast<std::uint64_t>(keptNumbers)) {
        m_frames.erase(m_frames.begin());
    }
}

std::optional<VideoPairing::Pair> VideoPairing::TakeNewest() {
    for (auto entry = m_frames.rbegin(); entry != m_frames.rend(); ++entry) {
        auto& [first, second] = entry->second;
        if (!first || !second) {
            continue;
        }
        Pair pair{std::move(*first), std::move(*second)};
        // Erased only after both frames are moved out, since first and second refer into the map.
        m_frames.erase(m_frames.begin(), m_frames.upper_bound(entry->first));
        return pair;
    }
    return std::nullopt;
}

void VideoPairing::Clear() {
    m_frames.clear();
}

} // namespace Kor::Sorn
