#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace Kor::Device::LibCamera {

enum class ColorSpace : std::int32_t { Default, Raw, Jpeg, Srgb, Smpte170m, Rec709, Rec2020 };

// "DefaultColorSpace", "Raw", "Jpeg", "Srgb", "Smpte170m", "Rec709", "Rec2020", or
// "InvalidColorSpace" for any other value.
std::string ColorSpaceString(ColorSpace colorSpace);

// One stream of a camera configuration.
struct Stream {
    enum class Role : std::int32_t { Raw, StillCapture, VideoRecording, Viewfinder };

    Role role = Role::Raw;
    std::int32_t width = 0;   // 0 or less: the camera's default
    std::int32_t height = 0;  // 0 or less: the camera's default
    std::uint32_t format = 0; // pixel-format code; 0: the camera's default
};

struct Configuration {
    std::vector<Stream> streams;
    std::uint32_t bufferCount = 0;
    ColorSpace colorSpace = ColorSpace::Default;
};

// Text forms for logs. A role out of the table prints nothing.
std::ostream& operator<<(std::ostream& stream, ColorSpace colorSpace);
std::ostream& operator<<(std::ostream& stream, Stream::Role role);
std::ostream& operator<<(std::ostream& stream, const Stream& value);
std::ostream& operator<<(std::ostream& stream, const Configuration& configuration);

} // namespace Kor::Device::LibCamera
