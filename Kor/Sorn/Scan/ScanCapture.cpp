#include "Kor/Core/String.h"
#include "Kor/Sorn/Scan/Scan.h"

#include <cmath>
#include <vector>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Scan/ImageWriter.h"
#include "Kor/Sorn/Scan/ScanFolders.h"
#include "Kor/StructuredLight/Pattern.h"

namespace Kor::Sorn {
namespace {

constexpr int capturePhaseCount = 3;
const char* const imageFailure = "Cannot write image ";
const char* const textureFailure = "Cannot write texture ";

void CheckCamera(int camera, const char* what) {
    if (camera != 0 && camera != 1) {
        KOR_THROW(std::string("Cannot add scan ") + what + ".  The camera index " + std::to_string(camera) +
                  " is not 0 or 1.");
    }
}

// The path of a pattern image to store, once its indexes and pixels have been checked.
std::string PatternImagePath(const Scan& scan, const cv::Mat& image, int camera, int orientation, int frequency,
                             int phase, int capture, double angle) {
    CheckCamera(camera, "image");
    if (orientation != 0 && orientation != 1) {
        KOR_THROW("Cannot add scan image.  The orientation " + std::to_string(orientation) + " is not 0 or 1.");
    }
    if (frequency < 0 || frequency > StructuredLight::Pattern::maximumFrequency) {
        KOR_THROW("Cannot add scan image.  The frequency index " + std::to_string(frequency) +
                  " is not a pattern frequency.");
    }
    if (phase < 0 || phase >= capturePhaseCount) {
        KOR_THROW("Cannot add scan image.  The phase " + std::to_string(phase) + " is not 0, 1 or 2.");
    }
    // A turntable angle that is not a number would place the capture nowhere.
    if (!std::isfinite(angle)) {
        KOR_THROW("Cannot add scan image.  The turntable angle is not a finite number.");
    }
    std::string path = scan.CaptureImageFilename(camera, orientation, frequency, phase, capture);
    LOG(INFO) << "Saving scan image " << EscapedControls(path);
    if (image.empty()) {
        KOR_THROW("Cannot add scan image.  The image is empty.");
    }
    if (image.type() != CV_8UC1) {
        KOR_THROW("Cannot add scan image.  The image must be 8-bit grayscale.");
    }
    return path;
}

// The last part of a path: the file's name in its folder.
std::string FileNameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

std::string TexturePath(const Scan& scan, const cv::Mat& image, int camera, int capture) {
    CheckCamera(camera, "texture");
    std::string path = scan.CaptureTextureFilename(camera, capture);
    LOG(INFO) << "Saving scan texture " << EscapedControls(path);
    if (image.empty()) {
        KOR_THROW("Cannot add scan texture.  The texture is empty.");
    }
    if (image.type() != CV_8UC3) {
        KOR_THROW("Cannot add scan texture.  The texture must be 24-bit RGB.");
    }
    return path;
}

// A scan that takes no textures made no folder for them: a texture has nowhere to go.
const std::shared_ptr<const FileSystem::FolderHandle>&
TextureFolder(const ScanFolders& folders, const std::string& capture, const std::string& path) {
    const auto& folder = folders.Textures(capture);
    if (!folder) {
        KOR_THROW(textureFailure + path);
    }
    return folder;
}

} // namespace

// The images are written in the capture's folders held since the set-up, and named by their paths.
void Scan::AddImage(const cv::Mat& image, int camera, int orientation, int frequency, int phase, int capture,
                    double angle) {
    const std::string path = PatternImagePath(*this, image, camera, orientation, frequency, phase, capture, angle);
    WritePng(image, *_folders->Images(CaptureName(capture)), FileNameOf(path), path, imageFailure);
    RecordAngle(capture, angle);
}

void Scan::QueueImage(const cv::Mat& image, int camera, int orientation, int frequency, int phase, int capture,
                      double angle) {
    const std::string path = PatternImagePath(*this, image, camera, orientation, frequency, phase, capture, angle);
    _writer->Write(image, _folders->Images(CaptureName(capture)), FileNameOf(path), path, imageFailure);
    // Recorded in the order the images arrive, as AddImage does; a write that fails later fails
    // the scan with it.
    RecordAngle(capture, angle);
}

void Scan::AddTexture(const cv::Mat& image, int camera, int capture) {
    const std::string path = TexturePath(*this, image, camera, capture);
    WritePng(image, *TextureFolder(*_folders, CaptureName(capture), path), FileNameOf(path), path, textureFailure);
}

void Scan::QueueTexture(const cv::Mat& image, int camera, int capture) {
    const std::string path = TexturePath(*this, image, camera, capture);
    _writer->Write(image, TextureFolder(*_folders, CaptureName(capture), path), FileNameOf(path), path, textureFailure);
}

void Scan::WaitForImages() {
    _writer->Wait();
}

void Scan::RecordAngle(int capture, double angle) {
    // Captures may arrive in any order: a lower index must not drop the angles of higher ones.
    if (static_cast<std::size_t>(capture) >= _angles.size()) {
        _angles.resize(static_cast<std::size_t>(capture) + 1, 0.0);
    }
    _angles[static_cast<std::size_t>(capture)] = angle;
}

std::vector<Scan::Pattern> Scan::PatternSequence() const {
    std::vector<Pattern> sequence;
    const std::vector<int>* lists[] = {&_horizontalFrequencies, &_verticalFrequencies};
    for (int orientation = 0; orientation < 2; ++orientation) {
        for (const int frequency : *lists[orientation]) {
            for (int phase = 0; phase < capturePhaseCount; ++phase) {
                sequence.push_back({orientation, frequency, phase});
            }
        }
    }
    return sequence;
}

} // namespace Kor::Sorn
