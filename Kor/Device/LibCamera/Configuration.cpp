/*
 * Turns camera settings into log text with stream operators that build on each other: a
 * configuration prints its color space and streams, and a stream prints its role, size and pixel
 * format.
 */
#include "Kor/Device/LibCamera/Configuration.h"

#include "Kor/Device/LibCamera/PixelFormat.h"

namespace Kor::Device::LibCamera {

std::string ColorSpaceString(ColorSpace colorSpace) {
    switch (colorSpace) {
    case ColorSpace::Default:
        return "DefaultColorSpace";
    case ColorSpace::Raw:
        return "Raw";
    case ColorSpace::Jpeg:
        return "Jpeg";
    case ColorSpace::Srgb:
        return "Srgb";
    case ColorSpace::Smpte170m:
        return "Smpte170m";
    case ColorSpace::Rec709:
        return "Rec709";
    case ColorSpace::Rec2020:
        return "Rec2020";
    }
    // Reached when the enum holds a number outside its list, such as 7 cast from an integer.
    // Having no default above lets compilers warn when a new enumerator is not handled.
    return "InvalidColorSpace";
}

std::ostream& operator<<(std::ostream& stream, ColorSpace colorSpace) {
    return stream << ColorSpaceString(colorSpace);
}

std::ostream& operator<<(std::ostream& stream, Stream::Role role) {
    switch (role) {
    case Stream::Role::Raw:
        return stream << "Raw";
    case Stream::Role::StillCapture:
        return stream << "StillCapture";
    case Stream::Role::VideoRecording:
        return stream << "VideoRecording";
    case Stream::Role::Viewfinder:
        return stream << "Viewfinder";
    }
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const Stream& value) {
    stream << value.role << " ";
    // Each missing dimension is named on its own: 640 and 0 print "640x<default height>-". A
    // complete stream reads like "Viewfinder 640x480-YUV420".
    if (value.width > 0 && value.height > 0) {
        stream << value.width << "x" << value.height << "-";
    } else if (value.width > 0) {
        stream << value.width << "x<default height>-";
    } else if (value.height > 0) {
        stream << "<default width>x" << value.height << "-";
    } else {
        stream << "<default size>-";
    }
    return stream << FormatString(value.format);
}

std::ostream& operator<<(std::ostream& stream, const Configuration& configuration) {
    stream << "Buffer count:   " << configuration.bufferCount << std::endl;
    stream << "Color space:    " << configuration.colorSpace << std::endl;
    // The streams share this last line, which gets no newline; without streams only the label is
    // printed.
    stream << "Streams:        ";
    for (const auto& value : configuration.streams) {
        stream << "[" << value << "]  ";
    }
    return stream;
}

} // namespace Kor::Device::LibCamera
