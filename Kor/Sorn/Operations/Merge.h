#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Kor/Core/Camera.h"
#include "Kor/Core/Json.h"
#include "Kor/Sorn/Descriptors/Merge.h"
#include "Kor/Sorn/Operations/ResultFolder.h"
#include "Kor/Sorn/Settings/Merge.h"
#include "Kor/Sorn/Settings/ScanSelection.h"

namespace Kor::Geometry {
struct AnyMesh;
}

namespace Kor::Sorn {

class Project;
class Workspace;

// The name of a merge step, 0 "Combined" to 3 "Textured"; std::out_of_range for any other.
std::string MeshName(std::int32_t step);

// The merge directory of an open project for the time of one task: the mesh of every step that
// has run (Combined, Remeshed, Simplified, Textured) and Settings.json, which records what made
// each mesh, so that a later request redoes only the steps whose inputs or settings changed.
// Step meshes and the settings file are replaced atomically, so a step interrupted at any point
// leaves either its old file or none, never a truncated mesh that a later merge would reuse.
// Every file of the directory is read, written and deleted through the directory held open
// (ResultFolder), and so are the scans read.
class Merge {
public:
    static constexpr std::int32_t noStep = -1;
    static constexpr std::int32_t combined = 0;
    static constexpr std::int32_t remeshed = 1;
    static constexpr std::int32_t simplified = 2;
    static constexpr std::int32_t textured = 3;
    // The largest triangle count a decimation aims at, and the largest count offered to clients.
    static constexpr std::uint32_t maximumSimplifyCount = 1000000;
    // The largest texture atlas the texture step builds unless told otherwise.
    static constexpr std::int32_t defaultMaximumAtlasSize = 4096;

    // One input scan: its mesh file, the scan group's transform to world coordinates (rotation
    // vector and translation) and its photos with the cameras, posed in world coordinates, that
    // took them.
    struct Scan {
        struct Texture {
            Camera camera;
            std::string filename;
        };
        std::string filename;
        std::array<double, 3> rotation{0, 0, 0};
        std::array<double, 3> translation{0, 0, 0};
        std::vector<Texture> textures;
    };

    using TextProgress = std::function<void(const std::string&)>;
    // Step text, current and total; the steps report -1 for both, the field-aligned remeshing
    // its own values.
    using Progress = std::function<void(const std::string&, std::int32_t, std::int32_t)>;

    // The merge directory at the path, as the caller names it.
    explicit Merge(std::string directory);
    // The merge directory of the project, reached from the workspace root without following a
    // link, as are the scans it reads.
    Merge(const Workspace& workspace, std::int32_t project);

    std::string SettingsFilename() const;
    std::string MeshFilename(std::int32_t step) const;
    std::string TextureFilename() const;
    // The highest step up to lastStep whose mesh is there; throws when there is none.
    std::int32_t LastStep() const;
    Descriptors::Merge Descriptor() const;
    // The mesh of the step, read through the directory held, its texture as the file names it:
    // the name of an image beside it, when the texture step wrote it.
    void ReadMesh(std::int32_t step, Geometry::AnyMesh& mesh) const;
    // The image that such a texture names, opened through the directory held when it is a name
    // in the directory; nothing open for a texture named elsewhere, which a mesh file that came
    // from elsewhere may name and which is not the merge's to hand on.
    UniqueDescriptor OpenImage(const std::string& texture) const;

    // Reads Settings.json once; a missing, broken or hostile file leaves the defaults, so the
    // next request recomputes everything.
    void LoadSettings();
    // Writes Settings.json when the directory exists.
    void SaveSettings() const;

    // Each decides whether the stored result of its step stays valid, deletes what does not,
    // and returns the progress units its step will report. Call them in step order.
    std::int32_t CombineProgressTotal(const std::vector<Scan>& scans);
    std::int32_t RemeshProgressTotal(Settings::Merge::Quality quality);
    std::int32_t SimplifyProgressTotal(const Settings::Merge::Simplify& settings);
    std::int32_t TexturizeProgressTotal();

    // The steps.
    void Combine(const std::vector<Scan>& scans, const TextProgress& progress);
    void Remesh(const Settings::Merge::Remesh& settings, const Progress& progress);
    void Simplify(const Settings::Merge::Simplify& settings, const Progress& progress);
    void Texturize(const TextProgress& progress);

    // The input records of the selected scans, in ascending scan index, with the texture images
    // that exist and their cameras posed in world coordinates.
    static std::vector<Scan> SelectedScans(const Settings::ScanSelection& selection, const Project& project,
                                           const Workspace& workspace);
    // The remesh voxel size per unit of the combined mesh's largest side.
    static float WidthMultiplier(Settings::Merge::Quality quality);

    std::string directory;
    ResultFolder folder;
    float voxelSize = 0;
    Settings::Merge::Quality remeshQuality = Settings::Merge::Medium;
    std::int32_t simplifyInputStep = noStep;
    std::int32_t lastStep = noStep;
    bool settingsLoaded = false;
    Settings::Merge::Simplify simplify;
    Settings::Merge::Remesh remesh;
    std::vector<Scan> scans;
    std::map<std::int32_t, Descriptors::Merge::Mesh> meshes;

    // The largest atlas the texture step builds; lowered only by tests of the bookkeeping.
    std::int32_t maximumAtlasSize = defaultMaximumAtlasSize;

private:
    // Whether the step's mesh file exists and Settings.json describes it. A step saves the
    // settings without the description before it writes its mesh, so a mesh left by a step that
    // was interrupted before its last save is never taken for the result of other settings.
    bool HasMesh(std::int32_t step) const;
    // Reaches the scans' folders before anything changes (ResultFolder::ReachInputs).
    void ReachScans(const std::vector<Scan>& newScans) const;
    // Deletes the mesh files of the steps from first to 3 and forgets their descriptions.
    void DeleteSteps(std::int32_t first);
    void ResetSettings();
    std::uint32_t TextureCount() const;
};

bool operator==(const Merge::Scan::Texture& a, const Merge::Scan::Texture& b);
bool operator!=(const Merge::Scan::Texture& a, const Merge::Scan::Texture& b);
bool operator==(const Merge::Scan& a, const Merge::Scan& b);
bool operator!=(const Merge::Scan& a, const Merge::Scan& b);

// Sparse forms: only members that differ from a default record are written, so a default
// record is null. Reading replaces the target and reads the members that are present; numbers
// go through the checked readers.
void to_json(json& target, const Merge::Scan& scan);
void from_json(const json& source, Merge::Scan& scan);
void to_json(json& target, const Merge::Scan::Texture& texture);
void from_json(const json& source, Merge::Scan::Texture& texture);

} // namespace Kor::Sorn
