/*
 * Keeps the state of a merge that goes through four steps, from combined scans to a textured mesh,
 * and decides which stored results a new request may keep. Construction loads the settings JSON
 * into the members, and a step counts as present only when it has both a record there and a file
 * on disk. The ProgressTotal methods compare a request with that state, delete the first step that
 * no longer fits together with the later ones, and return the progress to expect. SelectedScans
 * builds scan records of the kind CombineProgressTotal compares. Changes reach the disk only
 * through SaveSettings, which none of these methods calls.
 */
#include "Kor/Sorn/Operations/Merge.h"

#include <algorithm>
#include <utility>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/JsonChecks.h"
#include "Kor/Core/JsonText.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Core/String.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/Scan/ScanParameters.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "Kor/Sorn/Workspace/Workspace.h"

namespace Kor::Sorn {

namespace {

// Indexed by step number and used as the base of the file names, so a changed order or spelling
// makes meshes already on disk unfindable.
const std::array<std::string, 4> stepNames{"Combined", "Remeshed", "Simplified", "Textured"};

// The comparison is exact: a tiny nonzero angle is still written to the file, while a negative
// zero counts as zero.
bool IsDefault(const std::array<double, 3>& vector) {
    return vector == std::array<double, 3>{0, 0, 0};
}

// A source with fewer than three elements throws from at(); elements past the third are ignored.
std::array<double, 3> ReadVector(const json& source) {
    return {JsonChecks::ReadDouble(source.at(0)), JsonChecks::ReadDouble(source.at(1)),
            JsonChecks::ReadDouble(source.at(2))};
}

// The member, or null when the document lacks it: a file written before a setting set existed
// still loads.
const json& Optional(const json& document, const char* key) {
    // Static because the function returns a reference, which must outlive the call. The other
    // result points into the document and lasts only as long as that does.
    static const json null;
    const auto found = document.find(key);
    return found == document.end() ? null : *found;
}

// A step number as stored: -1 for none or 0 to 3; anything else marks a file not written by us.
std::int32_t ReadStep(const json& source, std::int32_t highest) {
    // The caller narrows the range through highest: a stored 2 is accepted for lastStep, but
    // throws for simplifyInputStep, whose highest is the remeshed step.
    const auto step = JsonChecks::ReadInteger<std::int32_t>(source);
    if (step < Merge::noStep || step > highest) {
        JsonChecks::ThrowOutOfRange(source, "merge step");
    }
    return step;
}

// The textures a scan's parameters file offers: one per camera when the scan came without
// settings (a merge added to the project), none when its captures took no colour image, one
// otherwise.
std::size_t CandidateTextures(const ScanParameters& parameters) {
    if (!parameters.settings) {
        return parameters.cameras.size();
    }
    const auto& capture = parameters.settings->capture;
    // Only an explicit false rules the texture out. A missing capture, or one that does not say,
    // still gives one candidate, and SelectedScans then checks whether the image is there.
    if (capture && capture->texture && !*capture->texture) {
        return 0;
    }
    return 1;
}

} // namespace

std::string MeshName(std::int32_t step) {
    // A step of -1 becomes a huge index in the cast, so at() throws instead of reading outside the
    // array.
    return stepNames.at(static_cast<std::size_t>(step));
}

// The folder is built from the member and not the parameter, so directory must be declared before
// folder in the class.
Merge::Merge(std::string directory_) : directory(std::move(directory_)), folder(directory) {
    LoadSettings();
    // A fresh object compares a requested quality with the one that made the stored remesh, so
    // that an unchanged request keeps it.
    remeshQuality = remesh.quality.value_or(Settings::Merge::Medium);
}

Merge::Merge(const Workspace& workspace, std::int32_t project)
    : directory(workspace.ProjectMergeDirectory(project)), folder(workspace.WorkspaceDirectory(), directory) {
    // Must come before the next line, which takes the quality from the remesh settings just
    // loaded.
    LoadSettings();
    remeshQuality = remesh.quality.value_or(Settings::Merge::Medium);
}

std::string Merge::SettingsFilename() const {
    return directory + "/Settings.json";
}

std::string Merge::MeshFilename(std::int32_t step) const {
    return directory + "/" + MeshName(step) + ".ply";
}

std::string Merge::TextureFilename() const {
    return directory + "/" + MeshName(textured) + ".png";
}

// A file without a record does not count, since nothing tells which settings made it; this is how
// meshes left behind by an unusable settings file are kept from being reused.
bool Merge::HasMesh(std::int32_t step) const {
    return meshes.count(step) != 0 && folder.HasFile(EntryName(MeshFilename(step)));
}

void Merge::ReadMesh(std::int32_t step, Geometry::AnyMesh& mesh) const {
    const auto path = MeshFilename(step);
    Geometry::Asset::ReadPLY(folder.OpenFile(EntryName(path)), path, mesh, false);
}

// Accepts a bare file name only. An empty name, one with a slash, "." or ".." yields an empty
// descriptor and no exception, so that a request cannot step out of the merge folder by these
// names.
UniqueDescriptor Merge::OpenImage(const std::string& texture) const {
    if (texture.empty() || texture.find('/') != std::string::npos || texture == "." || texture == "..") {
        return {};
    }
    return folder.OpenFile(texture);
}

std::int32_t Merge::LastStep() const {
    // Walks down from the last requested step to the highest one that is present: with lastStep 3
    // and only the meshes 0 and 1 there, the result is 1. With lastStep -1 the loop does not run
    // and the call throws.
    for (std::int32_t step = std::min(lastStep, textured); step >= combined; --step) {
        if (HasMesh(step)) {
            return step;
        }
    }
    KOR_THROW("The merge mesh does not exist.");
}

std::uint32_t Merge::TextureCount() const {
    std::uint32_t count = 0;
    for (const auto& scan : scans) {
        count += static_cast<std::uint32_t>(scan.textures.size());
    }
    return count;
}

Descriptors::Merge Merge::Descriptor() const {
    Descriptors::Merge descriptor;
    descriptor.scans = static_cast<std::uint32_t>(scans.size());
    descriptor.textures = TextureCount();
    for (const auto& [step, mesh] : meshes) {
        // Ending the loop here relies on meshes iterating in ascending step order. Records above
        // lastStep stay stored but are not reported, and a step without a record leaves no gap, so
        // a position in the list need not equal its step number.
        if (step > lastStep) {
            break;
        }
        descriptor.meshes.push_back(mesh);
        // Decimation works on triangles only; the later triangle-only input wins.
        if (step <= remeshed && mesh.quads == 0) {
            // A remeshed entry with quads leaves the count from the combined mesh standing; when
            // neither is free of quads, the field keeps its initial value.
            descriptor.maxSimplifyCount = std::min(mesh.triangles, maximumSimplifyCount);
        }
    }
    return descriptor;
}

// Clears the members only and leaves the files alone. Without records HasMesh refuses those files,
// so the steps are made again.
void Merge::ResetSettings() {
    voxelSize = 0;
    simplifyInputStep = noStep;
    lastStep = noStep;
    simplify = {};
    remesh = {};
    scans.clear();
    meshes.clear();
}

void Merge::LoadSettings() {
    if (settingsLoaded) {
        return;
    }
    // Set before any reading, so a later call does not read again, even after this one found
    // nothing or gave up.
    settingsLoaded = true;
    // A link on the way fails the task here; what stands at the file's name, a link or no file
    // included, is named in the warning below, and only that may start the merge anew.
    if (!folder.HasEntry(EntryName(SettingsFilename()))) {
        return;
    }
    // The members are filled while the document is still being read, so an error halfway leaves a
    // mix of old and new values that the handler has to clear.
    try {
        json document;
        const auto file = folder.OpenFile(EntryName(SettingsFilename()));
        ReadJson(SettingsFilename(), file.Get(), document);
        lastStep = ReadStep(document.at("lastStep"), textured);
        scans = document.at("scans").get<std::vector<Scan>>();
        voxelSize = JsonChecks::ReadFloat(document.at("voxelSize"));
        simplifyInputStep = ReadStep(document.at("simplifyInputStep"), remeshed);
        simplify = Optional(document, "simplify").get<Settings::Merge::Simplify>();
        const auto& entries = document.at("meshes");
        if (!entries.is_array()) {
            JsonChecks::ThrowTypeError(entries, "array");
        }
        for (const auto& entry : entries) {
            const auto step = ReadStep(entry.at(0), textured);
            // ReadStep lets -1 through because it is valid for lastStep, but a mesh has to belong
            // to a real step.
            if (step == noStep) {
                JsonChecks::ThrowOutOfRange(entry.at(0), "merge step");
            }
            // When a step occurs twice, the later entry wins.
            meshes[step] = entry.at(1).get<Descriptors::Merge::Mesh>();
        }
        remesh = Optional(document, "remesh").get<Settings::Merge::Remesh>();
    } catch (const std::exception& error) {
        // Half of a broken file could match a later request and keep results it never made.
        LOG(WARNING) << "The merge settings " << EscapedControls(SettingsFilename())
                     << " cannot be used, so the merge starts anew: " << EscapedControls(error.what());
        ResetSettings();
        return;
    }
    // A step's mesh that is no file is taken for missing and made again; the reader's sentence
    // names what stands there, as the opening of a link or of what is no file throws it.
    for (const auto& entry : meshes) {
        const std::string path = MeshFilename(entry.first);
        // A mesh that is simply absent gets no warning. The record is kept in either case, as
        // HasMesh checks the disk as well.
        if (folder.HasEntry(EntryName(path)) && !folder.HasFile(EntryName(path))) {
            try {
                // Called only for the exception it throws, whose text goes into the warning.
                folder.OpenFile(EntryName(path));
            } catch (const std::exception& error) {
                LOG(WARNING) << "The merge mesh " << EscapedControls(path)
                             << " cannot be used, so it is made again: " << EscapedControls(error.what());
            }
        }
    }
}

void Merge::SaveSettings() const {
    // Without an existing folder there is nothing to save into, and the call ends quietly.
    const FileSystem::FolderHandle* held = folder.Existing();
    if (held == nullptr) {
        return;
    }
    json entries = json::array();
    for (const auto& [step, mesh] : meshes) {
        // Stored as pairs, such as [[0, mesh], [1, mesh]], because JSON object keys would have to
        // be strings. Steps above lastStep are saved too, so a later request can still reuse them.
        entries.push_back(json::array({step, mesh}));
    }
    json document;
    document["lastStep"] = lastStep;
    document["meshes"] = std::move(entries);
    document["remesh"] = remesh;
    document["scans"] = json::array();
    for (const auto& scan : scans) {
        document["scans"].push_back(scan);
    }
    document["simplify"] = simplify;
    document["simplifyInputStep"] = simplifyInputStep;
    document["voxelSize"] = voxelSize;
    FileSystem::AtomicFile file(*held, EntryName(SettingsFilename()));
    file.Write(JsonText(SettingsFilename(), document, 4));
    // Comes last, so that an exception while the text is built or written ends the call before the
    // commit.
    file.Commit();
}

// Each step builds on earlier ones, so a stale step takes all later ones with it: starting at
// remeshed removes 1, 2 and 3 and keeps 0. The file goes before its record, so if the removal
// throws, the record is still there.
void Merge::DeleteSteps(std::int32_t first) {
    for (std::int32_t step = first; step <= textured; ++step) {
        folder.Remove(EntryName(MeshFilename(step)));
        meshes.erase(step);
    }
}

// Returns 0 when the stored combined mesh can be kept, otherwise one unit per scan plus one, so 3
// scans give 4. Despite its name it changes state: a differing list discards every step and
// replaces the stored scans.
std::int32_t Merge::CombineProgressTotal(const std::vector<Scan>& newScans) {
    if (newScans == scans && HasMesh(combined)) {
        return 0;
    }
    // Runs before the deletion, so that if it throws, the earlier results and settings are still
    // in place.
    ReachScans(newScans);
    DeleteSteps(combined);
    // Both sets describe meshes that were just deleted; left in place, they would be saved as if
    // they still applied.
    simplify = {};
    remesh = {};
    scans = newScans;
    return static_cast<std::int32_t>(scans.size()) + 1;
}

// Returns 0 whether or not the mesh can be kept, so callers cannot tell from the result if there
// is work to do; HasMesh for the remeshed step tells them.
std::int32_t Merge::RemeshProgressTotal(Settings::Merge::Quality quality) {
    if (quality == remeshQuality && HasMesh(remeshed)) {
        return 0;
    }
    DeleteSteps(remeshed);
    simplify = {};
    return 0;
}

// The new settings are only compared here, not stored. As with remeshing, the result is 0 in both
// cases and the deletion is what marks the step as due.
std::int32_t Merge::SimplifyProgressTotal(const Settings::Merge::Simplify& settings) {
    if (settings == simplify && HasMesh(simplified)) {
        return 0;
    }
    DeleteSteps(simplified);
    return 0;
}

std::int32_t Merge::TexturizeProgressTotal() {
    if (HasMesh(textured)) {
        return 0;
    }
    DeleteSteps(textured);
    // A fixed share plus one unit per texture: two scans with three textures each give 23 + 6 =
    // 29. The count comes from the stored scans, so the combine request has to be handled first.
    return 23 + static_cast<std::int32_t>(TextureCount());
}

void Merge::ReachScans(const std::vector<Scan>& newScans) const {
    std::vector<std::string> inputs;
    for (const auto& scan : newScans) {
        inputs.push_back(scan.filename);
    }
    folder.ReachInputs(inputs);
}

// Makes one record per selected group, with its pose in world coordinates. A group without a
// parameters file is still merged, only without textures.
std::vector<Merge::Scan> Merge::SelectedScans(const Settings::ScanSelection& selection, const Project& project,
                                              const Workspace& workspace) {
    std::vector<Scan> records;
    // The scan folders of the project, reached from the root as the merge directory is.
    const ResultFolder inputs(workspace.WorkspaceDirectory(), workspace.ProjectDirectory(project.index));
    for (const auto& group : project.ListScans(selection)) {
        Scan record;
        record.filename = workspace.ScanFilename(project.index, group.scan);
        const RigidTransform toWorld = project.GroupToWorld(group.index);
        const cv::Vec3d rotation = RotationVector(toWorld.rotation);
        record.rotation = {rotation[0], rotation[1], rotation[2]};
        record.translation = {toWorld.translation[0], toWorld.translation[1], toWorld.translation[2]};
        const auto parametersFile = workspace.ScanParametersFilename(project.index, group.scan);
        if (inputs.HasInput(parametersFile)) {
            json document;
            ReadJson(parametersFile, inputs.OpenInput(parametersFile).Get(), document);
            const auto parameters = document.get<ScanParameters>();
            const std::size_t candidates = CandidateTextures(parameters);
            for (std::size_t t = 0; t < candidates; ++t) {
                auto image = workspace.ScanTextureFilename(project.index, group.scan, static_cast<std::int32_t>(t));
                if (!inputs.HasInput(image)) {
                    // A missing image drops that one texture and leaves the rest of the scan
                    // usable.
                    continue;
                }
                // Throws when an image exists but the parameters list no camera for it.
                Camera camera = parameters.cameras.at(t);
                // Puts the group's transform on top of the camera's own pose, so the camera ends
                // up in the same world frame as the scan. It has to be computed before the next
                // lines overwrite the rotation and translation it starts from.
                const RigidTransform pose = toWorld.Apply(camera.CameraToWorld());
                camera.rotation = RotationVector(pose.rotation);
                camera.translation = pose.translation;
                record.textures.push_back({std::move(camera), std::move(image)});
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

// The values run from 1/256 through 1/512 at index 2 to 1/1024 at index 4, so two quality steps
// halve the voxel.
float Merge::WidthMultiplier(Settings::Merge::Quality quality) {
    // Each quality step shrinks the voxel by the square root of 2.
    static const std::array<float, 5> multipliers{0.00390625f, 0.0027621358167380095f, 0.001953125f,
                                                  0.0013810679083690047f, 0.0009765625f};
    // The array access below does not check its index, so this test has to. It needs the qualities
    // to be numbered 0 to 4 from VeryLow to VeryHigh.
    if (quality < Settings::Merge::VeryLow || quality > Settings::Merge::VeryHigh) {
        KOR_THROW("Unknown quality setting.");
    }
    return multipliers[static_cast<std::size_t>(quality)];
}

bool operator==(const Merge::Scan::Texture& a, const Merge::Scan::Texture& b) {
    return a.camera == b.camera && a.filename == b.filename;
}

bool operator!=(const Merge::Scan::Texture& a, const Merge::Scan::Texture& b) {
    return !(a == b);
}

// Decides whether a stored merge is reused. Poses are compared exactly and textures in order, so
// the slightest move of a group or a reordered texture list makes the scans count as changed.
bool operator==(const Merge::Scan& a, const Merge::Scan& b) {
    return a.filename == b.filename && a.rotation == b.rotation && a.translation == b.translation &&
           a.textures == b.textures;
}

bool operator!=(const Merge::Scan& a, const Merge::Scan& b) {
    return !(a == b);
}

void to_json(json& target, const Merge::Scan& scan) {
    // Starts as null and becomes an object with the first member written, so a scan with nothing
    // to store is saved as null.
    target = json();
    if (!scan.filename.empty()) {
        target["filename"] = scan.filename;
    }
    if (!IsDefault(scan.rotation)) {
        target["rotation"] = scan.rotation;
    }
    if (!IsDefault(scan.translation)) {
        target["translation"] = scan.translation;
    }
    if (!scan.textures.empty()) {
        target["textures"] = json::array();
        for (const auto& texture : scan.textures) {
            target["textures"].push_back(texture);
        }
    }
}

void from_json(const json& source, Merge::Scan& scan) {
    scan = Merge::Scan();
    // Covers the null that to_json writes for an empty scan. Any other non-object is also read as
    // a default scan without an error.
    if (!source.is_object()) {
        return;
    }
    if (const auto found = source.find("filename"); found != source.end()) {
        scan.filename = JsonChecks::ReadString(*found);
    }
    if (const auto found = source.find("rotation"); found != source.end()) {
        scan.rotation = ReadVector(*found);
    }
    if (const auto found = source.find("translation"); found != source.end()) {
        scan.translation = ReadVector(*found);
    }
    if (const auto found = source.find("textures"); found != source.end()) {
        if (!found->is_array()) {
            // The exception passes up to LoadSettings, which then drops the whole settings file
            // and not just this scan.
            JsonChecks::ThrowTypeError(*found, "array");
        }
        for (const auto& texture : *found) {
            scan.textures.push_back(texture.get<Merge::Scan::Texture>());
        }
    }
}

void to_json(json& target, const Merge::Scan::Texture& texture) {
    // Unlike a scan, a texture starts as an object, so one with nothing to store is saved as {}
    // and not null.
    target = json::object();
    if (texture.camera != Camera()) {
        target["camera"] = texture.camera;
    }
    if (!texture.filename.empty()) {
        target["filename"] = texture.filename;
    }
}

void from_json(const json& source, Merge::Scan::Texture& texture) {
    // Resetting first gives members absent from the JSON their default values, whatever the target
    // held before.
    texture = Merge::Scan::Texture();
    if (!source.is_object()) {
        return;
    }
    if (const auto found = source.find("camera"); found != source.end()) {
        texture.camera = found->get<Camera>();
    }
    if (const auto found = source.find("filename"); found != source.end()) {
        texture.filename = JsonChecks::ReadString(*found);
    }
}

} // namespace Kor::Sorn
