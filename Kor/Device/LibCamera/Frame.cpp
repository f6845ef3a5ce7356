/*
 * Prints a frame's numbers one per line and then its images in brackets on a last line, which is
 * left without a newline for the caller to end.
 */
#include "Kor/Device/LibCamera/Frame.h"

namespace Kor::Device::LibCamera {

std::ostream& operator<<(std::ostream& stream, const Frame& frame) {
    stream << "Frame " << frame.index << ":" << std::endl;
    stream << "  Sequence:   " << frame.sequence << std::endl;
    stream << "  Buffer ID:  " << frame.bufferId << std::endl;
    stream << "  Timestamp:  " << frame.timestamp << std::endl;
    stream << "  Duration:   " << frame.duration << std::endl;
    stream << "  Images:     ";
    for (const auto& image : frame.images) {
        stream << "[" << image << "]  ";
    }
    return stream;
}

} // namespace Kor::Device::LibCamera
