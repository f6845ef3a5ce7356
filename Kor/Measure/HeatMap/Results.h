#pragma once

#include <iosfwd>
#include <string>

#include "Kor/Measure/HeatMap/ColorRange.h"
#include "Kor/Measure/HeatMap/Statistics.h"

namespace Kor::Measure::HeatMap {

// What a heat map tells about its distances, as returned by Create and drawn by DrawLegend.
struct Results {
    // Multiplies the statistics and both ends of the range, e.g. by 1000 for millimetres of
    // metres.
    void Scale(float factor);

    // Fills the results from the XML file's top node "HeatMap". A file that does not exist gives
    // zero statistics and the range 0 to 1; a file that cannot be parsed fails with OpenCV's error.
    void Read(const std::string& path);
    // Stores the results as an XML file with the top node "HeatMap". The file is replaced whole or
    // not at all: a failed write throws and keeps the file that was there.
    void Write(const std::string& path) const;

    Statistics statistics;
    ColorRange colorRange;
};

// "Statistics:", the statistics' lines, "Color Range:" and the range's lines, without a final
// line break.
std::ostream& operator<<(std::ostream& stream, const Results& results);

// One flow mapping of "statistics" and "colorRange" (see Statistics).
void write(cv::FileStorage& storage, const std::string& name, const Results& results);
// An absent node gives the default. Within the mapping an absent "statistics" gives zeros and an
// absent "colorRange" the range 0 to 1, whatever the default says.
void read(const cv::FileNode& node, Results& results, const Results& defaultValue);

} // namespace Kor::Measure::HeatMap
