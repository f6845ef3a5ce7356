/*
 * Carries a heat map's statistics and colour range to and from an XML file, and rescales or prints
 * them as one unit. Reading separates an absent file from an unusable one, and writing builds the
 * whole document in memory before the file is replaced. The two parts are stored by their own read
 * and write functions, nested under one node.
 */
#include "Kor/Measure/HeatMap/Results.h"

#include <filesystem>
#include <ostream>

#include <opencv2/core/persistence.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSystem.h"

namespace Kor::Measure::HeatMap {

void Results::Scale(float factor) {
    // Both parts must change together, or the legend's numbers and its ticks would be in different
    // units.
    statistics.Scale(factor);
    colorRange.minimumDistance *= factor;
    colorRange.maximumDistance *= factor;
}

void Results::Read(const std::string& path) {
    // Only an absent file stands for "no results yet"; one that is there but cannot be read must
    // not pass for empty results.
    std::error_code error;
    // The error_code overload reports an absent file as not_found instead of throwing. Other
    // failures give a type that is not a regular file and so end in the exception below.
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) {
        *this = Results();
        return;
    }
    if (!std::filesystem::is_regular_file(status)) {
        KOR_THROW("Cannot read the heat-map results file " + path + ".");
    }
    cv::FileStorage storage(path, cv::FileStorage::READ | cv::FileStorage::FORMAT_XML);
    if (!storage.isOpened()) {
        KOR_THROW("Cannot read the heat-map results file " + path + ".");
    }
    // A file without the "HeatMap" node yields an empty node, and with it the default results.
    read(storage["HeatMap"], *this, Results());
}

void Results::Write(const std::string& path) const {
    // With MEMORY set, ".xml" names a format and no file.
    cv::FileStorage storage(".xml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_XML);
    storage << "HeatMap" << *this;
    FileSystem::WriteFileAtomically(path, storage.releaseAndGetString());
}

std::ostream& operator<<(std::ostream& stream, const Results& results) {
    stream << "Statistics:\n" << results.statistics << std::endl;
    return stream << "Color Range:\n" << results.colorRange;
}

void write(cv::FileStorage& storage, const std::string&, const Results& results) {
    storage << "{:" << "statistics" << results.statistics << "colorRange" << results.colorRange << "}";
}

void read(const cv::FileNode& node, Results& results, const Results& defaultValue) {
    if (node.empty()) {
        results = defaultValue;
        return;
    }
    read(node["statistics"], results.statistics, Statistics());
    read(node["colorRange"], results.colorRange, ColorRange{0.0f, 1.0f});
}

} // namespace Kor::Measure::HeatMap
