#pragma once

#include <string>

#include <opencv2/core/mat.hpp>

#include "Kor/Measure/HeatMap/ColorRange.h"
#include "Kor/Measure/HeatMap/Statistics.h"

namespace Kor::Measure::HeatMap {

// Fill the whole image with the colour scale (see RampColor): one colour per row from red at
// the top to blue at the bottom, or one per column from blue at the left to red at the right.
// The image must have 8-bit pixels of 3 channels in blue, green, red order; other types are
// refused, an image without rows is left as it is.
void DrawVerticalColorBar(cv::Mat& image);
void DrawHorizontalColorBar(cv::Mat& image);

// Draws a legend box of 360 x 240 pixels at (20, 20) into the image: the title, the statistics
// and a vertical colour bar with 5 ticks from the range's minimum (bottom) to its maximum (top).
// Numbers are written with the printf format, which must take exactly one floating-point
// number (such as "%.1f"); texts longer than 63 characters are cut. The image must have 8-bit
// pixels of 3 channels and be at least 380 x 260 pixels.
void DrawLegend(cv::Mat& image, const Statistics& statistics, const ColorRange& colorRange,
                const std::string& format);

// Draws the legend of the results file (see Results::Read, scaled by 1000, numbers with one
// decimal) onto the image file and writes the outcome to outputPath, in the format of its
// extension. The output is replaced whole or not at all; any failure throws.
void DrawLegend(const std::string& resultsPath, const std::string& imagePath, const std::string& outputPath);

} // namespace Kor::Measure::HeatMap
