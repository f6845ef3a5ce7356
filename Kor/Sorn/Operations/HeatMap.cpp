/*
 * Computes and caches how far each vertex of a merged source mesh lies from a merged target mesh.
 * Opening a heat map only loads its settings; the meshes and distances are made on first request,
 * with Distances pulling in Source and, if no usable cache exists, Target. Each result is looked
 * for in memory, then in the folder if it is kept there, and is built last. The setters drop just
 * what depends on the changed value, in memory and on disk together, so the lists must be set
 * before the results are asked for. References handed out point at members that a later setter may
 * empty.
 */
#include "Kor/Sorn/Operations/HeatMap.h"

#include <chrono>
#include <sstream>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/JsonChecks.h"
#include "Kor/Core/JsonText.h"
#include "Kor/Core/ScopeTimer.h"
#include "Kor/Core/String.h"
#include "Kor/Core/VectorIO.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Measure/Distance.h"
#include "Kor/Sorn/Operations/HeatMapTriangles.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"
#include "Kor/Sorn/Workspace/Workspace.h"

namespace Kor::Sorn {

namespace {

// Enough for a finely split merge of many scans, and far below what would exhaust the memory.
constexpr std::uint64_t maxSplitTriangles = 20000000;

// A file of the heat map's folder, reached from it without following a link.
void RemoveFile(const std::string& folder, const std::string& path) {
    RemoveTreeBelow(folder, path);
}

// The file replaced whole in the folder held.
void WriteWhole(const ResultFolder& folder, const std::string& path, const void* data, std::size_t size) {
    // The data takes its place only at Commit, so an exception from Write leaves this function
    // before the replacement.
    FileSystem::AtomicFile file(folder.Made(), EntryName(path));
    file.Write(data, size);
    file.Commit();
}

} // namespace

// The names must match SourceFilename and DistancesFilename. Settings.json is left out because the
// results are rebuilt from it.
std::vector<std::string> HeatMapCacheFiles(const std::string& folder) {
    return {folder + "/Source.ply", folder + "/Distances.bin"};
}

// Works on the files alone: a HeatMap already open on the folder keeps what it has in memory.
void DropHeatMapCache(const std::string& folder) {
    for (const auto& file : HeatMapCacheFiles(folder)) {
        RemoveFile(folder, file);
    }
}

// The path is read before the folder is moved from. This relies on _folder being declared before
// _results, since members are initialised in the order of declaration. Load needs both and so runs
// in the body.
HeatMap::HeatMap(ResultFolder folder) : _folder(folder.Path()), _results(std::move(folder)) {
    Load();
}

HeatMap::HeatMap(const std::string& folder) : HeatMap(ResultFolder(folder)) {}

HeatMap::HeatMap(const std::string& folder, const std::vector<Scan>& sources, const std::vector<Scan>& targets,
                 float outlierDistance)
    : HeatMap(folder) {
    // The delegated constructor has already loaded the saved settings, so the new lists are
    // compared with the saved ones and an unchanged request keeps its cached files.
    Set(sources, targets, outlierDistance);
}

HeatMap::HeatMap(const Workspace& workspace, std::int32_t project)
    : HeatMap(ResultFolder(workspace.WorkspaceDirectory(), workspace.ProjectHeatMapDirectory(project))) {}

HeatMap::HeatMap(const Workspace& workspace, std::int32_t project, const std::vector<Scan>& sources,
                 const std::vector<Scan>& targets, float outlierDistance)
    : HeatMap(workspace, project) {
    Set(sources, targets, outlierDistance);
}

void HeatMap::Set(const std::vector<Scan>& sources, const std::vector<Scan>& targets, float outlierDistance) {
    std::vector<std::string> inputs;
    for (const auto* scans : {&sources, &targets}) {
        for (const auto& scan : *scans) {
            inputs.push_back(scan.filename);
        }
    }
    // Done before the setters, so that if it throws, neither the lists nor the cached files have
    // changed.
    _results.ReachInputs(inputs);
    SetSources(sources);
    SetTargets(targets);
    SetOutlierDistance(outlierDistance);
    // Saved last, after the setters have removed outdated results. An interruption in between
    // leaves the old settings without their cache, which is merely rebuilt; the other order could
    // leave new settings beside old results that would pass as theirs.
    Save();
}

void HeatMap::ResetDescriptor() {
    _descriptor = Descriptors::HeatMap();
    _descriptorComputed = false;
}

void HeatMap::DropSource() {
    _source = Geometry::AnyMesh();
    // The file must go with the mesh in memory, or the next Source call would read the old mesh
    // back.
    _results.Remove(EntryName(SourceFilename()));
}

void HeatMap::DropDistances() {
    _distances.clear();
    _results.Remove(EntryName(DistancesFilename()));
}

void HeatMap::SetSources(const std::vector<Scan>& sources) {
    if (sources.empty()) {
        KOR_THROW("Cannot create heat map.  There are no source scans.");
    }
    // An equal list returns before anything is dropped, so setting the same scans again costs no
    // rebuild.
    if (sources == _sources) {
        return;
    }
    DropSource();
    // The distances run parallel to the source vertices, so they cannot outlive the source mesh.
    DropDistances();
    ResetDescriptor();
    _sources = sources;
}

void HeatMap::SetTargets(const std::vector<Scan>& targets) {
    if (targets.empty()) {
        KOR_THROW("Cannot create heat map.  There are no target scans.");
    }
    if (targets == _targets) {
        return;
    }
    // Clearing the memory is enough, since the target mesh has no file. The source mesh does not
    // depend on the targets and stays.
    _target = Geometry::AnyMesh();
    DropDistances();
    ResetDescriptor();
    _targets = targets;
}

void HeatMap::SetOutlierDistance(float distance) {
    if (distance < 0.0f) {
        distance = 0.0f;
    }
    // Compared after the negative values became 0, so setting -1 where 0 is already set changes
    // nothing.
    if (distance == _outlierDistance) {
        return;
    }
    _outlierDistance = distance;
    // Only the statistics depend on the cut. The distances are stored uncut, so a new outlier
    // distance needs no new measurement.
    ResetDescriptor();
}

Geometry::AnyMesh& HeatMap::Source() {
    // A mesh without triangles counts as not loaded yet.
    if (!_source.triangles.empty()) {
        return _source;
    }
    if (_results.HasEntry(EntryName(SourceFilename()))) {
        try {
            Geometry::Asset::ReadPLY(_results.OpenFile(EntryName(SourceFilename())), SourceFilename(), _source, true);
            return _source;
        } catch (const std::exception& error) {
            // Only a cache: its scans are still there to build it again.
            LOG(WARNING) << "Rebuilding the heat map's source mesh: " << EscapedControls(error.what());
            // The failed read may have filled part of the mesh, so it is emptied before the
            // rebuild.
            _source = Geometry::AnyMesh();
            DropDistances();
        }
    }
    _built = true;
    _source = LoadScans(_sources, _results);
    const std::size_t before = _source.triangles.size();
    const auto start = std::chrono::steady_clock::now();
    // Distances are taken at vertices only, so a large triangle would show nothing of what lies
    // between its corners; splitting adds vertices there. The limit is passed along to bound the
    // growth.
    SplitLargeTriangles(_source, maxSplitTriangles);
    LOG(INFO) << "Split large triangles: " << before << " --> " << _source.triangles.size() << " ["
              << ElapsedMilliseconds(start) << " ms]";
    // Distances of an earlier source mesh do not belong to this one.
    DropDistances();
    // Written only after the old distances are gone. Otherwise an interruption could leave a new
    // Source.ply beside an old Distances.bin, and Distances compares only their counts.
    Geometry::Asset::WritePLY(_results.Made(), EntryName(SourceFilename()), _source);
    return _source;
}

// Merged from the scans once per HeatMap object, with the face normals computed afterwards. When
// the cached distances are usable, Distances returns without calling this.
Geometry::AnyMesh& HeatMap::Target() {
    if (!_target.triangles.empty()) {
        return _target;
    }
    _target = LoadScans(_targets, _results);
    _target.ComputeFaceNormals();
    return _target;
}

std::vector<float>& HeatMap::Distances() {
    if (!_distances.empty()) {
        return _distances;
    }
    // Must come before the look at Distances.bin: if Source has to rebuild the mesh, it removes
    // that file, which would otherwise be read as belonging to the new mesh.
    const Geometry::AnyMesh& source = Source();
    if (_results.HasEntry(EntryName(DistancesFilename()))) {
        bool read = false;
        try {
            std::string bytes;
            FileSystem::ReadWhole(_results.OpenFile(EntryName(DistancesFilename())), DistancesFilename(), bytes);
            std::istringstream stream(std::move(bytes));
            ReadVector(stream, _distances);
            read = true;
        } catch (const std::exception& error) {
            LOG(WARNING) << "Recomputing the heat map's distances: " << EscapedControls(error.what());
        }
        // The count is the only link between the file and the mesh: 900 values for 1000 vertices
        // are refused. An empty result is refused as well, because empty stands for not computed.
        if (read && _distances.size() == source.positions.size() && !_distances.empty()) {
            return _distances;
        }
        // A file that could not be read was already logged above; this covers one that was read
        // but does not fit.
        if (read) {
            // Distances of another mesh would colour the wrong vertices.
            LOG(WARNING) << "Recomputing the heat map's distances: the file holds " << _distances.size()
                         << " values for " << source.positions.size() << " vertices.";
        }
        _distances.clear();
        // The statistics may describe the values just thrown away.
        ResetDescriptor();
    }
    if (source.triangles.empty()) {
        KOR_THROW("Cannot create heat map.  The source mesh is empty.");
    }
    const Geometry::AnyMesh& target = Target();
    if (target.triangles.empty()) {
        KOR_THROW("Cannot create heat map.  The target mesh is empty.");
    }
    _built = true;
    // Kept in a local until the file is written. If writing throws, _distances is still empty and
    // the next call starts over instead of returning values that were never saved.
    std::vector<float> distances = Measure::Distances(source, target, 100.0, 1000000);
    // The file is the bare values in this machine's byte order, with no count in front: 1000
    // vertices give 4000 bytes with a 4-byte float.
    WriteWhole(_results, DistancesFilename(), distances.data(), distances.size() * sizeof(float));
    _distances = std::move(distances);
    return _distances;
}

void HeatMap::Save() const {
    json settings = json::object();
    // Values at their defaults are left out. Load keeps a member as it is when its key is missing,
    // which in a new object gives the same defaults.
    if (_outlierDistance != 0.0f) {
        settings["outlierDistance"] = static_cast<double>(_outlierDistance);
    }
    if (!_sources.empty()) {
        settings["sources"] = _sources;
    }
    if (!_targets.empty()) {
        settings["targets"] = _targets;
    }
    const std::string text = JsonText(SettingsFilename(), settings, 4);
    WriteWhole(_results, SettingsFilename(), text.data(), text.size());
}

void HeatMap::Load() {
    if (!_results.HasEntry(EntryName(SettingsFilename()))) {
        return;
    }
    // Read into copies, so that an error halfway, such as good sources followed by bad targets,
    // leaves the members untouched.
    std::vector<Scan> sources = _sources;
    std::vector<Scan> targets = _targets;
    float outlierDistance = _outlierDistance;
    try {
        json settings;
        ReadJson(SettingsFilename(), _results.OpenFile(EntryName(SettingsFilename())).Get(), settings);
        if (!settings.is_object()) {
            return;
        }
        if (const auto found = settings.find("sources"); found != settings.end()) {
            if (!found->is_array()) {
                // Caught by the handler below like any parse error, so a list of the wrong type
                // drops the cached results and does not reach the caller.
                JsonChecks::ThrowTypeError(*found, "array");
            }
            sources = found->get<std::vector<Scan>>();
        }
        if (const auto found = settings.find("targets"); found != settings.end()) {
            if (!found->is_array()) {
                JsonChecks::ThrowTypeError(*found, "array");
            }
            targets = found->get<std::vector<Scan>>();
        }
        if (const auto found = settings.find("outlierDistance"); found != settings.end()) {
            outlierDistance = JsonChecks::ReadFloat(*found);
        }
    } catch (const std::exception& error) {
        // Nothing tells which scans the cached results came from.
        LOG(WARNING) << "Ignoring the heat map settings " << EscapedControls(SettingsFilename()) << ": "
                     << EscapedControls(error.what());
        DropSource();
        DropDistances();
        ResetDescriptor();
        return;
    }
    // Assigned directly and not through the setters, which would see lists that differ from the
    // empty ones of a new object and delete the very cache that these settings describe.
    _sources = std::move(sources);
    _targets = std::move(targets);
    _outlierDistance = outlierDistance;
}

} // namespace Kor::Sorn
