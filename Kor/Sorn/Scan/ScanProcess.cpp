#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <vector>

#include <glog/logging.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/ParallelBands.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Core/ScopeTimer.h"
#include "Kor/Core/String.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Scan/Scan.h"
#include "Kor/Sorn/Scan/ScanFolders.h"
#include "Kor/StructuredLight/Capture.h"
#include "Kor/StructuredLight/ProcessCapture.h"

namespace Kor::Sorn {
namespace {

using Clock = std::chrono::steady_clock;

// The size the pattern images are decoded at, by quality: Low, Medium, High.
cv::Size ProcessingSize(int quality) {
    switch (quality) {
    case 0:
        return {528, 392};
    case 1:
        return {1052, 780};
    case 2:
        return {2104, 1560};
    default:
        KOR_THROW("Cannot process the scan.  The quality " + std::to_string(quality) + " is not Low, Medium or High.");
    }
}

// The scanner's own frame: the mean pose of its cameras.
RigidTransform ScannerTransform(const std::vector<Kor::Camera>& cameras) {
    if (cameras.empty()) {
        return {};
    }
    cv::Vec3d rotation(0, 0, 0), translation(0, 0, 0);
    for (const Kor::Camera& camera : cameras) {
        rotation += camera.rotation;
        translation += camera.translation;
    }
    const double count = static_cast<double>(cameras.size());
    return RigidTransform(rotation / count, translation / count);
}

// An image read at another size is brought to the processing size in resized, whose memory
// serves every image of the scan that lands in it. The image is read from the folder of the
// capture's pattern images held open, never through a link; the path names it.
cv::Mat ReadPatternImage(const FileSystem::FolderHandle& folder, const std::string& path, const cv::Size& size,
                         cv::Mat& resized) {
    cv::Mat image;
    if (!ReadImageIn(folder, path, cv::IMREAD_UNCHANGED, image)) {
        KOR_THROW("Scan image does not exist: " + path);
    }
    if (image.empty()) {
        KOR_THROW("Assertion failed: !image.empty()");
    }
    if (image.size() != size) {
        cv::resize(image, resized, size, 0, 0, cv::INTER_AREA);
        return resized;
    }
    return image;
}

// The lowest frequency index through which a pixel must have been decoded: the second-highest
// of the list, or its only one.
int MinimumFrequency(const std::vector<int>& frequencies) {
    return frequencies[static_cast<std::size_t>(std::max(static_cast<int>(frequencies.size()) - 2, 0))];
}

cv::Vec3d VertexMean(const Geometry::Mesh& mesh) {
    cv::Vec3d sum(0, 0, 0);
    for (const Eigen::Vector3d& vertex : mesh.vertices_) {
        sum += cv::Vec3d(vertex.x(), vertex.y(), vertex.z());
    }
    return mesh.vertices_.empty() ? sum : sum / static_cast<double>(mesh.vertices_.size());
}

cv::Vec3d Transformed(const RigidTransform& transform, const cv::Vec3d& point) {
    return transform.rotation * point + transform.translation;
}

constexpr std::size_t phaseCount = 3;

// One frequency of one orientation, in the order a decoder takes them.
struct DecodingStep {
    int orientation;
    int frequency;
};

std::vector<DecodingStep> DecodingSteps(const std::vector<int>& horizontal, const std::vector<int>& vertical) {
    std::vector<DecodingStep> steps;
    for (const int frequency : horizontal) {
        steps.push_back({0, frequency});
    }
    for (const int frequency : vertical) {
        steps.push_back({1, frequency});
    }
    return steps;
}

struct CaptureCentre {
    cv::Vec3d centre;
    double weight = 0;
};

} // namespace

int Scan::Focus(int camera) const {
    return _focus.at(static_cast<std::size_t>(camera));
}

void Scan::Process(const Progress& progress) {
    WaitForImages();
    const std::map<int, Kor::Pose> cardPoses = Calibrate();
    SaveParameters();

    const cv::Size size = ProcessingSize(_quality);
    std::array<Kor::Camera, 2> cameras{_cameras.at(0), _cameras.at(1)};
    for (Kor::Camera& camera : cameras) {
        camera.Resize(size);
    }
    const bool alignWithScanner = _settings.alignWithScanner.value_or(true);
    const bool centerAtOrigin = _settings.centerAtOrigin.value_or(true);
    const RigidTransform scanner = ScannerTransform(_cameras);
    const StructuredLight::CaptureParameters parameters = CaptureParameters(scanner, cardPoses);

    std::vector<CaptureCentre> centres;
    // Each camera's pattern images are read a few frequencies at a time, enough to keep every
    // core busy; images read at another size are brought to the processing size in resized,
    // whose memory serves the whole scan.
    const std::vector<DecodingStep> steps = DecodingSteps(_horizontalFrequencies, _verticalFrequencies);
    const std::size_t group = std::max<std::size_t>(1, BandCount() / phaseCount);
    std::vector<cv::Mat> resized(group * phaseCount);
    StructuredLight::CaptureBuffers buffers;
    for (int capture = 0; capture < CaptureCount(); ++capture) {
        const std::string imagesDirectory = CaptureImagesDirectory(capture);
        const FileSystem::FolderHandle& imagesFolder = *_folders->Images(CaptureName(capture));
        for (const auto& decoder : _decoders) {
            decoder->Reset();
        }
        for (int camera = 0; camera < 2; ++camera) {
            StructuredLight::Capture& decoder = *_decoders[static_cast<std::size_t>(camera)];
            for (std::size_t first = 0; first < steps.size(); first += group) {
                const std::size_t count = std::min(group, steps.size() - first);
                progress("Processing images");
                Clock::time_point start = Clock::now();
                // The images of a few frequencies at a time, each read on a core of its own. Each
                // frequency then goes on as if read alone: its progress, the failure of its first
                // image that could not be read, its decoding and its timing line, whose time
                // holds that of the reads for the first frequency of the group.
                std::vector<cv::Mat> images(count * phaseCount);
                std::vector<std::exception_ptr> failures(count * phaseCount);
                ParallelBands(
                    count * phaseCount,
                    [&](std::uint64_t begin, std::uint64_t end) {
                        for (auto k = begin; k < end; ++k) {
                            const DecodingStep& step = steps[first + k / phaseCount];
                            try {
                                images[k] = ReadPatternImage(imagesFolder,
                                                             ImageFilename_(imagesDirectory, camera, step.orientation,
                                                                            step.frequency,
                                                                            static_cast<int>(k % phaseCount), ".png"),
                                                             size, resized[k]);
                            } catch (...) {
                                failures[k] = std::current_exception();
                            }
                        }
                    },
                    static_cast<unsigned>(count * phaseCount));
                for (std::size_t k = 0; k < count; ++k) {
                    if (k > 0) {
                        progress("Processing images");
                        start = Clock::now();
                    }
                    for (std::size_t phase = 0; phase < phaseCount; ++phase) {
                        if (failures[k * phaseCount + phase]) {
                            std::rethrow_exception(failures[k * phaseCount + phase]);
                        }
                    }
                    const DecodingStep& step = steps[first + k];
                    decoder.AddImages(images[k * phaseCount], images[k * phaseCount + 1], images[k * phaseCount + 2],
                                      step.orientation, step.frequency);
                    LOG(INFO) << "Process scan images " << camera << "-" << step.orientation << "-" << step.frequency
                              << " [" << ElapsedMilliseconds(start) << " ms]";
                }
            }
        }
        for (int camera = 0; camera < 2; ++camera) {
            progress("Processing images");
            const Clock::time_point start = Clock::now();
            _decoders[static_cast<std::size_t>(camera)]->Finalize(MinimumFrequency(_horizontalFrequencies),
                                                                  MinimumFrequency(_verticalFrequencies));
            // Only a capture that was finalised has its line.
            LOG(INFO) << "Finalize scan capture " << camera << " [" << ElapsedMilliseconds(start) << " ms]";
        }

        Geometry::Mesh mesh = StructuredLight::ProcessCapture(*_decoders[0], *_decoders[1], cameras[0], cameras[1],
                                                              RigidTransform(), parameters, progress, buffers);
        LOG(INFO) << "Point cloud size for " << CaptureName(capture) << ": " << mesh.vertices_.size();
        if (_texture) {
            // The texture keeps the camera's full resolution, so its coordinates come from the
            // stored camera rather than the one resized for decoding.
            mesh.ComputeVertexUVs(_cameras.at(0));
            mesh.texture = CaptureTextureFilename(0, capture);
        }
        if (centerAtOrigin) {
            centres.push_back({VertexMean(mesh), static_cast<double>(mesh.vertices_.size())});
        }
        LOG(INFO) << "Saving scan " << EscapedControls(CaptureFilename(capture));
        mesh.Write(_folders->Capture(CaptureName(capture)), CaptureName(capture) + ".ply", true, true, true, true);
    }

    const std::vector<RigidTransform> alignment = AlignScans(progress);

    // The scan's frame: the scanner's axes, centred on the scan.
    RigidTransform frame(alignWithScanner ? scanner.rotation : cv::Matx33d::eye(), cv::Vec3d(0, 0, 0));
    double totalWeight = 0;
    cv::Vec3d weightedSum(0, 0, 0);
    for (std::size_t k = 0; k < centres.size(); ++k) {
        weightedSum += centres[k].weight * Transformed(alignment.at(k), centres[k].centre);
        totalWeight += centres[k].weight;
    }
    if (totalWeight > 0) {
        frame.translation = weightedSum / totalWeight;
    }
    const RigidTransform toScan = frame.Invert();

    // A scan directory that appeared since the captures were numbered belongs to someone else:
    // refuse before anything is deleted or moved.
    for (int capture = 0; capture < CaptureCount(); ++capture) {
        const std::string target = _outputDirectory + "/" + CaptureName(capture);
        _folders->RequireNoScan(CaptureName(capture), "Cannot move the scan " + CaptureName(capture) +
                                                          " into the project.  " + target + " already exists.");
    }
    for (int capture = 0; capture < CaptureCount(); ++capture) {
        ScanDescriptor& descriptor = _descriptors[static_cast<std::size_t>(capture)];
        const RigidTransform pose = toScan.Apply(alignment.at(static_cast<std::size_t>(capture)));
        descriptor.rotation = pose.rotation;
        descriptor.translation = pose.translation;
        _folders->MoveIn(CaptureName(capture));
    }
    _moved = true;
}

} // namespace Kor::Sorn
