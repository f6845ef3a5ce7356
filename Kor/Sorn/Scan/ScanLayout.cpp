/*
 * Works out where a scan's files lie and how much work and disk space the scan takes, from what
 * the Scan already holds. The capture paths build on one another, from the scan's folder to the
 * capture's folder to what lies in it, so they all change together once _moved is set. The counts
 * likewise grow from images per capture to the disk space of the whole scan. Nothing here touches
 * the disk or changes the Scan.
 */
#include "Kor/Sorn/Scan/Scan.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "Kor/Sorn/Workspace/Workspace.h"

namespace Kor::Sorn {
namespace {

constexpr std::uint64_t imageAllowance = 1572864;           // 1.5 MiB per pattern image
constexpr std::uint64_t captureBase = 15728640;             // 15 MiB per capture at Low and Medium
constexpr std::uint64_t highQualityCaptureBase = 53477376;  // 51 MiB per capture at High
constexpr std::uint64_t textureBytesPerPixel = 3;
constexpr int phasesPerFrequency = 3;
constexpr int cameraCount = 2;

} // namespace

// Camera 0, orientation 1, frequency 8 and phase 2 give img-0-1-8-2 plus the extension. Process
// calls this directly as well.
std::string ImageFilename_(const std::string& directory, int a, int b, int c, int d, const std::string& extension) {
    return directory + "/img-" + std::to_string(a) + "-" + std::to_string(b) + "-" + std::to_string(c) + "-" +
           std::to_string(d) + extension;
}

// Process sets _moved only after the last capture is moved, so until then the paths name the
// temporary folder.
std::string Scan::Directory() const {
    return _moved ? _outputDirectory : _temporaryDirectory;
}

std::string Scan::DirectoryName() const {
    return std::filesystem::path(_outputDirectory).filename().string();
}

// The capture is a position in the scan, counted from 0, while the name comes from the index in
// its descriptor. The capture path methods go through here, so a bad position throws from them
// too.
std::string Scan::CaptureName(int capture) const {
    if (capture < 0 || static_cast<std::size_t>(capture) >= _descriptors.size()) {
        throw std::out_of_range("Capture " + std::to_string(capture) + " is not one of the scan's " +
                                std::to_string(_descriptors.size()) + " captures.");
    }
    return Workspace::ScanName(_descriptors[static_cast<std::size_t>(capture)].index);
}

std::string Scan::CaptureDirectory(int capture) const {
    return Directory() + "/" + CaptureName(capture);
}

std::string Scan::CaptureParametersFilename(int capture) const {
    return CaptureDirectory(capture) + "/" + CaptureName(capture) + Workspace::JsonExtension();
}

std::string Scan::CaptureFilename(int capture) const {
    return CaptureDirectory(capture) + "/" + CaptureName(capture) + ".ply";
}

std::string Scan::CaptureImagesDirectory(int capture) const {
    return CaptureDirectory(capture) + "/Images";
}

std::string Scan::CaptureTextureDirectory(int capture) const {
    return CaptureDirectory(capture) + "/Textures";
}

std::string Scan::CaptureImageFilename(int camera, int orientation, int frequency, int phase, int capture) const {
    return ImageFilename_(CaptureImagesDirectory(capture), camera, orientation, frequency, phase, ".png");
}

std::string Scan::CaptureTextureFilename(int camera, int capture) const {
    return CaptureTextureDirectory(capture) + "/" + Workspace::TexturePrefix() + std::to_string(camera) + ".png";
}

const Kor::Sorn::Settings::Scan& Scan::Settings() const {
    return _settings;
}

const std::vector<ScanDescriptor>& Scan::ScanDescriptors() const {
    return _descriptors;
}

int Scan::CaptureCount() const {
    return _captureCount;
}

// With a step of 72 and a start of 10, capture 2 is planned at 154. SaveParameters stores the
// angle from _angles instead.
double Scan::TurntableAngle(int capture) const {
    return capture * _stepAngle + _startAngle;
}

int Scan::MinimumTurntableScans() {
    return 1;
}

int Scan::MinimumTurntableAngle() {
    return 5;
}

int Scan::MinimumTurntableSweep() {
    return 0;
}

int Scan::MaximumTurntableSweep() {
    return 360;
}

int Scan::ImagesPerCapture() const {
    return cameraCount * phasesPerFrequency *
           static_cast<int>(_horizontalFrequencies.size() + _verticalFrequencies.size());
}

// A calibration card without a turntable needs textures even when _texture is off.
bool Scan::TexturesRequired() const {
    return _texture || (_calibrationCard && !_settings.turntable);
}

int Scan::TexturesPerCapture() const {
    return TexturesRequired() ? cameraCount : 0;
}

int Scan::ImageCount() const {
    return CaptureCount() * (ImagesPerCapture() + TexturesPerCapture());
}

// Process reports one step per frequency and one finalisation for each camera. With 8 frequencies
// and outlier removal the total is 2 * 9 + 6 + 1 = 25.
int Scan::ProcessStepsPerCapture() const {
    const int frequencies = static_cast<int>(_horizontalFrequencies.size() + _verticalFrequencies.size());
    return cameraCount * (frequencies + 1) + 6 + (DoOutlierRemoval() ? 1 : 0);
}

// Missing settings leave the removal on; a count or radius of zero or less turns it off.
bool Scan::DoOutlierRemoval() const {
    if (!_settings.processing || !_settings.processing->outlierRemoval) {
        return true;
    }
    const auto& removal = *_settings.processing->outlierRemoval;
    return removal.neighbourCount > 0 && removal.neighbourRadius > 0.0f;
}

bool Scan::DoAlignment() const {
    return CaptureCount() > 1 && _settings.turntable.has_value();
}

int Scan::AlignmentSteps() const {
    return DoAlignment() ? CaptureCount() + 1 : 0;
}

// The blend frequency itself is already blended; an orientation other than 0 or 1 gets 0.
int Scan::BlendCount(int orientation, int frequency) const {
    if (orientation == 0) {
        return frequency < _horizontalBlendFrequency ? 0 : _blendCount;
    }
    if (orientation == 1) {
        return frequency < _verticalBlendFrequency ? 0 : _blendCount;
    }
    return 0;
}

std::uint64_t Scan::RequiredDiskSpace() const {
    // A texture is stored as 24-bit colour at the camera's resolution; the PNG encoding only shrinks it.
    std::uint64_t textureAllowance = 0;
    if (TexturesPerCapture() > 0) {
        for (const Kor::Camera& camera : _cameras) {
            // A negative size counts as 0, since converting it to unsigned would give a huge
            // number.
            const auto width = static_cast<std::uint64_t>(std::max(camera.resolution.width, 0));
            const auto height = static_cast<std::uint64_t>(std::max(camera.resolution.height, 0));
            textureAllowance += textureBytesPerPixel * width * height;
        }
    }
    const std::uint64_t base = _quality == Kor::Sorn::Settings::High ? highQualityCaptureBase : captureBase;
    // For 48 images below High and without textures this is 48 * 1.5 + 15 = 87 MiB.
    const std::uint64_t perCapture = static_cast<std::uint64_t>(ImagesPerCapture()) * imageAllowance + base +
                                     textureAllowance;
    return static_cast<std::uint64_t>(CaptureCount()) * perCapture;
}

} // namespace Kor::Sorn
