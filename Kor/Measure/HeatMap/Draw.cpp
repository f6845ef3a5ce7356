/*
 * Paints the colour scale into images and composes the legend box around it. The file version of
 * DrawLegend loads results and picture, hands them to the in-memory version and encodes the
 * outcome before the output file is touched. That in-memory version works through views into the
 * caller's image, so what is drawn into the box or the bar lands in the image itself. The number
 * format is checked before it reaches snprintf, which cannot check its arguments itself.
 */
#include "Kor/Measure/HeatMap/Draw.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Measure/HeatMap/ColorRamp.h"
#include "Kor/Measure/HeatMap/Results.h"

namespace Kor::Measure::HeatMap {

namespace {

// The ramp colour of t as the bytes of one blue, green, red pixel.
cv::Vec3b RampPixel(float t) {
    const auto [red, green, blue] = RampColor(t);
    // Rounds to the nearest byte: 0.5 becomes 127.5 and then 128, where a bare cast would cut it
    // to 127.
    const auto byte = [](float channel) { return static_cast<uchar>(std::roundf(255.0f * channel)); };
    return {byte(blue), byte(green), byte(red)};
}

void CheckBarImage(const cv::Mat& image) {
    // The bars write whole cv::Vec3b pixels through row pointers, which would address the wrong
    // bytes in any other pixel type.
    if (image.type() != CV_8UC3) {
        KOR_THROW("Cannot draw a colour bar.  The image must have 8-bit pixels of 3 channels.");
    }
}

// Whether the printf format takes exactly one double: one conversion of f, F, e, E, g, G, a or A,
// with flags, a width and a precision in digits, besides any "%%".
bool TakesOneDouble(const std::string& format) {
    // Walks the format once. In "%.1f" the '%' opens a conversion, flags and width are empty, ".1"
    // is the precision and 'f' ends it, so the count is 1. "%d" fails at its letter, and "%*f"
    // fails at the star, which would take a second argument.
    int conversions = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            continue;
        }
        ++i;
        if (i < format.size() && format[i] == '%') {
            continue;
        }
        while (i < format.size() && std::strchr("-+ #0", format[i]) != nullptr) {
            ++i;
        }
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
            ++i;
        }
        if (i < format.size() && format[i] == '.') {
            ++i;
            while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
                ++i;
            }
        }
        // An 'l' changes nothing for a floating-point conversion, so "%lf" takes the same double
        // as "%f".
        if (i < format.size() && format[i] == 'l') {
            ++i;
        }
        if (i >= format.size() || std::strchr("fFeEgGaA", format[i]) == nullptr) {
            return false;
        }
        ++conversions;
    }
    return conversions == 1;
}

std::string Format(const std::string& format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format.c_str(), value);
    return text;
}

void PutText(cv::Mat& box, const std::string& text, cv::Point origin, double scale) {
    cv::putText(box, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255, 255, 255), 1, cv::LINE_8);
}

void WriteImage(const std::string& path, const cv::Mat& image) {
    const std::string extension = std::filesystem::path(path).extension().string();
    // Encoding into memory first means that a picture that cannot be encoded never reaches the
    // output path.
    std::vector<uchar> bytes;
    try {
        if (!cv::imencode(extension, image, bytes)) {
            KOR_THROW("Cannot write to " + path + ": the image cannot be encoded.");
        }
    } catch (const cv::Exception&) {
        KOR_THROW("Cannot write to " + path + ": no image format has the extension \"" + extension + "\".");
    }
    FileSystem::WriteFileAtomically(path, std::string(bytes.begin(), bytes.end()));
}

} // namespace

void DrawVerticalColorBar(cv::Mat& image) {
    // Comes before the type check because a default-constructed image has a single-channel type
    // and would be refused instead of left alone.
    if (image.rows < 1) {
        return;
    }
    CheckBarImage(image);
    const int rows = image.rows;
    for (int r = 0; r < rows; ++r) {
        // With 4 rows, t runs 0.75, 0.5, 0.25, 0 from top to bottom: the last row is exactly the
        // blue end, and the top lies one step below 1.
        const cv::Vec3b pixel = RampPixel((1.0f / static_cast<float>(rows)) * static_cast<float>(rows - 1 - r));
        auto* row = image.ptr<cv::Vec3b>(r);
        for (int c = 0; c < image.cols; ++c) {
            row[c] = pixel;
        }
    }
}

void DrawHorizontalColorBar(cv::Mat& image) {
    if (image.rows < 1) {
        return;
    }
    CheckBarImage(image);
    const int columns = image.cols;
    auto* first = image.ptr<cv::Vec3b>(0);
    for (int c = 0; c < columns; ++c) {
        first[c] = RampPixel((1.0f / static_cast<float>(columns)) * static_cast<float>(c));
    }
    for (int r = 1; r < image.rows; ++r) {
        // The rows are copied one by one through their own pointers, because in a view into a
        // larger image the bytes after a row belong to that image.
        std::memcpy(image.ptr(r), first, static_cast<std::size_t>(columns) * sizeof(cv::Vec3b));
    }
}

void DrawLegend(cv::Mat& image, const Statistics& statistics, const ColorRange& colorRange,
                const std::string& format) {
    const int width = 360;
    const int height = 240;
    // An image too small for the box, an unread one included, fails OpenCV's region check here.
    cv::Mat box = image(cv::Rect(20, 20, width, height));
    CheckBarImage(image);
    // Checked before the first pixel is drawn, so a refused format leaves the image as it was.
    if (!TakesOneDouble(format)) {
        KOR_THROW("Cannot draw the legend.  The number format \"" + format +
                  "\" must take exactly one floating-point number.");
    }
    box.setTo(cv::Scalar(40, 40, 40));
    cv::rectangle(box, cv::Rect(0, 0, width - 1, height - 1), cv::Scalar(255, 255, 255), 2, cv::LINE_8);
    PutText(box, "Legend", {180, 35}, 0.625);

    // The labels and values share one table, so that both columns of a line get the same y; the
    // lines sit at 85, 110, 135, 160 and 185.
    const struct {
        const char* label;
        float value;
    } rows[] = {{"Min:", statistics.min},
                {"Max:", statistics.max},
                {"Median:", statistics.median},
                {"Mean:", statistics.mean},
                {"StdDev:", statistics.stddev}};
    int y = 85;
    for (const auto& row : rows) {
        PutText(box, row.label, {180, y}, 0.5);
        PutText(box, Format(format, static_cast<double>(row.value)), {280, y}, 0.5);
        y += 25;
    }

    const int barX = 16;
    const int barY = 26;
    // 240 - 52 = 188 pixels, a multiple of 4, so the ticks divide the bar evenly.
    const int barHeight = height - 52;
    cv::Mat bar = box(cv::Rect(barX, barY, 40, barHeight));
    DrawVerticalColorBar(bar);
    const double step = static_cast<double>(colorRange.maximumDistance - colorRange.minimumDistance) * 0.25;
    // Negative because y grows downwards: -47 puts the ticks at 214, 167, 120, 73 and 26, from the
    // minimum up to the maximum. A range of 0 to 2 labels them 0, 0.5, 1, 1.5 and 2.
    const int pitch = -(barHeight / 4);
    for (int k = 0; k <= 4; ++k) {
        const int tickY = barY + barHeight + k * pitch;
        box(cv::Rect(66, tickY, 10, 1)).setTo(cv::Scalar(255, 255, 255));
        // The text origin is the left end of the baseline, so 4 pixels further down brings the
        // digits level with the tick.
        PutText(box, Format(format, k * step + colorRange.minimumDistance), {86, tickY + 4}, 0.5);
    }
}

void DrawLegend(const std::string& resultsPath, const std::string& imagePath, const std::string& outputPath) {
    Results results;
    // An absent results file is no error here: the legend then shows zero statistics and ticks
    // from 0 to 1000 after the scaling.
    results.Read(resultsPath);
    results.Scale(1000.0f);
    // IMREAD_COLOR converts to 8-bit pixels of 3 channels, the type the legend asks for, also from
    // grey or 16-bit files.
    cv::Mat image = cv::imread(imagePath, cv::IMREAD_COLOR);
    DrawLegend(image, results.statistics, results.colorRange, "%.1f");
    WriteImage(outputPath, image);
}

} // namespace Kor::Measure::HeatMap
