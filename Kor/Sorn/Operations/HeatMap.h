#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Kor/Core/Json.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Sorn/Descriptors/HeatMap.h"
#include "Kor/Sorn/Operations/ResultFolder.h"
#include "Kor/Sorn/Settings/Export.h"

namespace Kor::Sorn {

class Project;
class Workspace;

// The distances from the merged source scans of a project to the surface of its merged target
// scans, kept in a folder: Settings.json holds the scan lists and the outlier distance,
// Source.ply and Distances.bin cache the costly results. Only a change of a list invalidates
// them; files that cannot be read, or that do not fit together, are rebuilt. Every file of the
// folder is read, written and deleted through the folder held open (ResultFolder), and so are the
// scans read.
class HeatMap {
public:
    // One scan file placed in world space by a rotation vector and a translation.
    struct Scan {
        std::string filename;
        std::array<double, 3> rotation{0, 0, 0};
        std::array<double, 3> translation{0, 0, 0};
    };

    // Opens the heat map of the folder ("." for an empty path).
    explicit HeatMap(const std::string& folder);
    // Opens, sets the lists and the outlier distance, and saves the settings.
    HeatMap(const std::string& folder, const std::vector<Scan>& sources, const std::vector<Scan>& targets,
            float outlierDistance);
    // The same for the heat map folder of the project, reached from the workspace root without
    // following a link, as are the scans it reads.
    HeatMap(const Workspace& workspace, std::int32_t project);
    HeatMap(const Workspace& workspace, std::int32_t project, const std::vector<Scan>& sources,
            const std::vector<Scan>& targets, float outlierDistance);

    std::string SettingsFilename() const { return _folder + "/Settings.json"; }
    std::string SourceFilename() const { return _folder + "/Source.ply"; }
    std::string DistancesFilename() const { return _folder + "/Distances.bin"; }

    const std::vector<Scan>& Sources() const { return _sources; }
    const std::vector<Scan>& Targets() const { return _targets; }
    float OutlierDistance() const { return _outlierDistance; }

    void SetSources(const std::vector<Scan>& sources);
    void SetTargets(const std::vector<Scan>& targets);
    // A negative distance counts as 0 (no cut).
    void SetOutlierDistance(float distance);

    Geometry::AnyMesh& Source();
    Geometry::AnyMesh& Target();
    // One distance per source-mesh vertex.
    std::vector<float>& Distances();

    // Statistics of the distances up to the outlier distance.
    Descriptors::HeatMap& Descriptor();
    // True once this object has built the source mesh or computed distances, false while it
    // has only read the cached results.
    bool Built() const { return _built; }
    // The scale and offset that map a distance d to the position scale * d + offset on the colour
    // scale: from the colour setting's scale and offset, else its min and max, else mean +- 2
    // standard deviations. A scale of no width maps every distance to the low end.
    std::pair<float, float> ColorTransform(const std::optional<Settings::Export::Color>& color);
    // Colours the source mesh's vertices by their distances; the colours are not saved.
    Geometry::AnyMesh& SetColors(const std::optional<Settings::Export::Color>& color);

    void Save() const;
    // Reads the settings; a file that cannot be read counts as none, and the cached results it
    // described are dropped.
    void Load();

    // The scans in or below the groups, visible or not, placed in world space.
    static std::vector<Scan> Scans(const std::vector<std::int32_t>& groupIndexes, const Project& project,
                                   const Workspace& workspace);

private:
    explicit HeatMap(ResultFolder folder);
    void Set(const std::vector<Scan>& sources, const std::vector<Scan>& targets, float outlierDistance);
    void ResetDescriptor();
    void DropSource();
    void DropDistances();

    std::string _folder;
    ResultFolder _results;
    std::vector<Scan> _sources;
    std::vector<Scan> _targets;
    float _outlierDistance = 0.0f;
    Geometry::AnyMesh _source;
    Geometry::AnyMesh _target;
    std::vector<float> _distances;
    Descriptors::HeatMap _descriptor;
    // Apart from the count: statistics of no distance at all have a count of 0.
    bool _descriptorComputed = false;
    bool _built = false;
};

bool operator==(const HeatMap::Scan& a, const HeatMap::Scan& b);
bool operator!=(const HeatMap::Scan& a, const HeatMap::Scan& b);

void to_json(json& value, const HeatMap::Scan& scan);
void from_json(const json& value, HeatMap::Scan& scan);

// The listed scans merged into one mesh of positions and faces, each in world space.
Geometry::AnyMesh LoadScans(const std::vector<HeatMap::Scan>& scans);
// The same, each scan opened through the folders that the heat map's folder is reached by.
Geometry::AnyMesh LoadScans(const std::vector<HeatMap::Scan>& scans, const ResultFolder& folder);

// Removes the cached results of the heat map in the folder, so that the next request recomputes
// them from its settings; for callers that change the scan files themselves.
void DropHeatMapCache(const std::string& folder);
// The files that hold those cached results, for callers that set them aside instead.
std::vector<std::string> HeatMapCacheFiles(const std::string& folder);

// Statistics of the distances; no distance gives all zeros with a count of 0.
void CreateDescriptor(Descriptors::HeatMap& descriptor, const std::vector<float>& distances, float outlierDistance);

// Statistics of the distances up to a positive outlier distance (of all of them for 0), as a heat
// map with that outlier distance describes them.
Descriptors::HeatMap DistanceStatistics(const std::vector<float>& distances, float outlierDistance);

} // namespace Kor::Sorn
