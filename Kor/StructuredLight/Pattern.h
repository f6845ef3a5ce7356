#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace Kor::StructuredLight {

// The cosine fringe images a projector casts. Frequency index f gives 2^f periods across the
// width (orientation 0) or the height (orientation 1); phase index k shifts the cosine by
// pi/3 + k * 2pi/3. All cosines are evaluated by Create, so Draw only copies prepared lines.
class Pattern {
public:
    enum Format : int { Gray = 0, RGB565 = 1, RGB = 2, RGBA = 3 };

    static const std::vector<int> defaultFrequencies;
    static const Format defaultFormat;
    // 2^(f + 1) must fit a 32-bit int.
    static constexpr int maximumFrequency = 29;

    Pattern() = default;
    Pattern(int width, int height, Format format, const std::vector<int>& frequencies);

    // Leaves the pattern unchanged when it fails.
    void Create(int width, int height, Format format, const std::vector<int>& frequencies);
    // Writes Height() rows of Width() pixels, rows stride bytes apart (rounded down to whole
    // pixels); bytes beyond a row's pixels are not touched.
    void Draw(void* buffer, int stride, int orientation, int frequency, int phase) const;
    // Sizes the image (8-bit, format + 1 channels) and draws into it.
    void Draw(cv::Mat& image, int orientation, int frequency, int phase) const;
    std::vector<int> Frequencies() const;

    int Width() const { return _width; }
    int Height() const { return _height; }
    Format PixelFormat() const { return _format; }

private:
    using Lines = std::vector<std::uint8_t>[2][3];

    // Refuses an uncreated pattern, a phase index other than 0, 1, 2 and an unknown frequency.
    const Lines& LinesToDraw(int frequency, int phase) const;

    int _width = 0;
    int _height = 0;
    Format _format = Gray;
    std::map<int, Lines> _table;
};

} // namespace Kor::StructuredLight
