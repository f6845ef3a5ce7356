/*
 * Prepares cosine fringe lines once and copies them into images on demand. Create checks its
 * arguments, samples one line per frequency, orientation and phase into a table and swaps it in at
 * the end. Both Draw overloads fetch their line through LinesToDraw, which throws until Create has
 * succeeded; the cv::Mat one sizes the image and hands over to the raw buffer one.
 */
#include "Kor/StructuredLight/Pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "Kor/Core/Exception.h"

namespace Kor::StructuredLight {

const std::vector<int> Pattern::defaultFrequencies = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
const Pattern::Format Pattern::defaultFormat = Pattern::Gray;

namespace {

constexpr double pi = 3.141592653589793;

int BytesPerPixel(Pattern::Format format) {
    switch (format) {
    case Pattern::Gray: return 1;
    case Pattern::RGB565: return 2;
    case Pattern::RGB: return 3;
    case Pattern::RGBA: return 4;
    default: KOR_THROW("Unhandled structured light pattern pixel format.");
    }
}

// Writes BytesPerPixel(format) bytes. RGB565 keeps the top 5, 6 and 5 bits of the grey value and
// stores the low byte first: 128 gives 16, 32 and 16, packed to 0x8410, so the bytes are 0x10,
// 0x84.
void StorePixel(Pattern::Format format, std::uint8_t v, std::uint8_t* pixel) {
    switch (format) {
    case Pattern::Gray: pixel[0] = v; break;
    case Pattern::RGB565: {
        const auto value = static_cast<std::uint16_t>(((v >> 3) << 11) | ((v >> 2) << 5) | (v >> 3));
        pixel[0] = static_cast<std::uint8_t>(value & 0xFF);
        pixel[1] = static_cast<std::uint8_t>(value >> 8);
        break;
    }
    case Pattern::RGB: pixel[0] = pixel[1] = pixel[2] = v; break;
    case Pattern::RGBA:
        pixel[0] = pixel[1] = pixel[2] = v;
        pixel[3] = 0xFF;
        break;
    default: KOR_THROW("Unhandled structured light pattern pixel format.");
    }
}

// Samples pixel i at the position i / size, so the last pixel stops one step short of the full
// span. With size 4, omega 2pi and phi pi/3 the grey values are 191, 17, 64 and 238.
std::vector<std::uint8_t> PhasePixels(Pattern::Format format, int size, double omega, double phi) {
    const int bytesPerPixel = BytesPerPixel(format);
    std::vector<std::uint8_t> pixels(static_cast<size_t>(size) * bytesPerPixel);
    const double step = 1.0 / size;
    for (int i = 0; i < size; ++i) {
        const double value = std::round(255.0 * (0.5 + 0.5 * std::cos(i * step * omega + phi)));
        StorePixel(format, static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0)),
                   &pixels[static_cast<size_t>(i) * bytesPerPixel]);
    }
    return pixels;
}

} // namespace

Pattern::Pattern(int width, int height, Format format, const std::vector<int>& frequencies) {
    Create(width, height, format, frequencies);
}

void Pattern::Create(int width, int height, Format format, const std::vector<int>& frequencies) {
    if (width < 1 || height < 1) {
        KOR_THROW("Cannot create structured light pattern.  The width and height must be greater than zero.");
    }
    if (frequencies.empty()) {
        KOR_THROW("Cannot create structured light pattern.  At least one frequency must be specified.");
    }
    // The set sorts the indexes and drops duplicates, so {3, 1, 3} becomes {1, 3}, the same form
    // in which Frequencies lists the table's keys. The comparison below therefore ignores the
    // order and repeats of the request.
    const std::set<int> indexes(frequencies.begin(), frequencies.end());
    const std::vector<int> current = Frequencies();
    // An unchanged request keeps the prepared lines. A pattern not yet created has width 0 and
    // can't match here, since the width was checked to be at least 1.
    if (width == _width && height == _height && format == _format &&
        std::equal(indexes.begin(), indexes.end(), current.begin(), current.end())) {
        return;
    }
    // Called only for its exception on an unknown format, before any line is computed.
    BytesPerPixel(format);
    std::map<int, Lines> table;
    for (const int f : indexes) {
        if (f < 0) {
            KOR_THROW("Cannot create structured light pattern.  All frequency indexes must be greater or equal to "
                      "zero.");
        }
        if (f > maximumFrequency) {
            KOR_THROW("Cannot create structured light pattern.  All frequency indexes must be at most " +
                      std::to_string(maximumFrequency) + ".");
        }
        // The angle over the whole line: f = 0 gives 2pi, one period, and f = 3 gives 16pi, 8
        // periods. The range checks above must come first, as they keep the shift within an int.
        const double omega = static_cast<double>(2 << f) * pi;
        Lines& lines = table[f];
        for (int k = 0; k < 3; ++k) {
            // Gives pi/3, pi and 5pi/3 for k = 0, 1, 2, the offsets WrappedPhase is written for.
            // Changing them here alone would shift the decoded phase.
            const double phi = (k * 0.6666666666666666 + 0.3333333333333333) * pi;
            lines[0][k] = PhasePixels(format, width, omega, phi);
            lines[1][k] = PhasePixels(format, height, omega, phi);
        }
    }
    // Members change only from here on, after everything that can throw on bad arguments, so a
    // refused call leaves the old pattern usable.
    _table = std::move(table);
    _width = width;
    _height = height;
    _format = format;
}

// The reference points into the table, so it must not be kept across a Create that rebuilds the
// lines.
const Pattern::Lines& Pattern::LinesToDraw(int frequency, int phase) const {
    if (_width == 0) {
        KOR_THROW("Cannot draw structured light pattern. The pattern was not initialized.");
    }
    if (phase < 0 || phase > 2) {
        KOR_THROW("Cannot draw structured light pattern. The phase index (" + std::to_string(phase) +
                  ") is out of range.  Must be 0, 1 or 2.");
    }
    const auto entry = _table.find(frequency);
    if (entry == _table.end()) {
        KOR_THROW("The structured light pattern was not initialized with frequency " + std::to_string(frequency));
    }
    return entry->second;
}

void Pattern::Draw(void* buffer, int stride, int orientation, int frequency, int phase) const {
    const Lines& lines = LinesToDraw(frequency, phase);
    const int bytesPerPixel = BytesPerPixel(_format);
    const long rowBytes = static_cast<long>(_width) * bytesPerPixel;
    // Shorter rows would overlap each other and run past the end of a buffer sized by stride.
    if (stride < rowBytes) {
        KOR_THROW("Cannot draw structured light pattern.  The row stride (" + std::to_string(stride) +
                  " bytes) is shorter than one row of pixels (" + std::to_string(rowBytes) + " bytes).");
    }
    // Rounding down can't make rows overlap: stride is at least rowBytes, itself a whole number of
    // pixels. With 3 bytes per pixel and a stride of 100, rows start 99 bytes apart.
    const long rowDistance = stride / bytesPerPixel * bytesPerPixel;
    auto* rows = static_cast<std::uint8_t*>(buffer);
    if (orientation == 0) {
        const std::vector<std::uint8_t>& line = lines[0][phase];
        for (int y = 0; y < _height; ++y) {
            std::memcpy(rows + y * rowDistance, line.data(), static_cast<size_t>(rowBytes));
        }
        return;
    }
    // Any orientation other than 0 ends up here: each row repeats the one pixel the column line
    // holds for its y.
    const std::vector<std::uint8_t>& column = lines[1][phase];
    for (int y = 0; y < _height; ++y) {
        std::uint8_t* row = rows + y * rowDistance;
        const std::uint8_t* pixel = &column[static_cast<size_t>(y) * bytesPerPixel];
        for (int x = 0; x < _width; ++x) {
            std::memcpy(row + static_cast<long>(x) * bytesPerPixel, pixel, static_cast<size_t>(bytesPerPixel));
        }
    }
}

void Pattern::Draw(cv::Mat& image, int orientation, int frequency, int phase) const {
    if (_width < 1) {
        KOR_THROW("Cannot draw structured light pattern. The pattern was not initialized.");
    }
    if (_format > RGBA) {
        KOR_THROW("Unhandled structured light pattern pixel format.");
    }
    // The result is dropped; the call is for its checks, so a bad frequency or phase throws before
    // the image is resized.
    LinesToDraw(frequency, phase);
    // The channel count equals BytesPerPixel for each format, with RGB565 as two 8-bit channels.
    image.create(_height, _width, CV_8UC(_format + 1));
    // The image's own step is passed because rows may be further apart than their pixels, as when
    // the image is a view into a larger one.
    Draw(image.data, static_cast<int>(image.step[0]), orientation, frequency, phase);
}

std::vector<int> Pattern::Frequencies() const {
    std::vector<int> frequencies;
    for (const auto& entry : _table) {
        frequencies.push_back(entry.first);
    }
    return frequencies;
}

} // namespace Kor::StructuredLight
