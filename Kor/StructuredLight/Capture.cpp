/*
 * Keeps the state of one capture and guards the order of calls, while the decoding itself is left
 * to a CPU or a GPU path chosen at construction. AddImages validates a set of three images, passes
 * it to that path and then records its frequency index; Finalize turns the accumulated phases and
 * progress into the mask and opens the getters. Reset returns to the state before the first images
 * without giving up the storage. The last index per orientation, -1 for none, is what ties the
 * steps together: it decides which set is accepted next and what Finalize demands by default.
 */
#include "Kor/StructuredLight/Capture.h"

#include <cstdio>
#include <string>

#include "Kor/Core/Exception.h"
#include "Kor/Core/HugePages.h"
#include "Kor/GL/Error.h"

namespace Kor::StructuredLight {

namespace {

// The longest float takes a sign, 39 digits, the point, 6 decimals and the terminator, 48
// characters in all, so 64 are enough.
std::string FormatFloat(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return text;
}

} // namespace

Capture::Capture(float minPhaseIntensity, float maxPhaseIntensity, float minPhaseRange, bool cpu)
    : _minPhaseIntensity(minPhaseIntensity), _maxPhaseIntensity(maxPhaseIntensity),
      _minPhaseRange(minPhaseRange), _cpu(cpu) {
    if (minPhaseIntensity >= maxPhaseIntensity) {
        KOR_THROW("Cannot create capture. The minimum phase intensity (" + FormatFloat(minPhaseIntensity) +
                  ") greater than the maximum phase intensity (" + FormatFloat(maxPhaseIntensity) + ").");
    }
    // Written as a negation so that NaN is refused too.
    if (!(minPhaseRange > 0)) {
        KOR_THROW("Cannot create capture. The minimum phase range must be positive.");
    }
}

Capture::~Capture() {
    // Releasing GL objects can throw, and an exception leaving a destructor would end the program,
    // so it is logged instead.
    try {
        Destroy();
    } catch (const std::exception& error) {
        Kor::GL::LogReleaseError(error, "Cannot release the phase capture");
    }
}

// A texel of the render targets packs 4 neighbouring pixels into its RGBA channels: 320 texels
// stand for 1280 pixels. The final mask matrix cannot give the size on the GPU path, as it is only
// filled by FinalizeGPU.
int Capture::Width() const { return _cpu ? _finalMask.cols : 4 * _finalMaskTarget.Width(); }

int Capture::Height() const { return _cpu ? _finalMask.rows : _finalMaskTarget.Height(); }

// Looks at orientation 0 only; Finalize tests orientation 1 separately.
bool Capture::IsEmpty() const { return _maxFrequency[0] < 0; }

int Capture::MaxFrequency(int orientation) const { return _maxFrequency[orientation == 0 ? 0 : 1]; }

// Hands out the capture's own matrix, not a copy: images added after a Reset, or the next
// Finalize, overwrite what the reference shows. Before Finalize the GPU path has not read anything
// back into it.
const cv::Mat& Capture::PhaseX() const {
    if (!_finalized) {
        KOR_THROW("Cannot get horizontal phase.  The capture has not been finalized.");
    }
    return _phaseX;
}

const cv::Mat& Capture::PhaseY() const {
    if (!_finalized) {
        KOR_THROW("Cannot get the vertical phase.  The capture has not been finalized.");
    }
    return _phaseY;
}

const cv::Mat& Capture::Mask() const {
    if (!_finalized) {
        KOR_THROW("Cannot get the phase mask.  The capture has not been finalized.");
    }
    return _finalMask;
}

void Capture::Reset() {
    // On CPU the first images of each orientation write every pixel's phase and progress, and
    // Finalize every pixel of the mask: nothing needs clearing.
    if (!_cpu) {
        // The mask pass reads the previous mask target even for the first images, so old progress
        // must not remain there.
        ResetGPU();
    }
    // With -1 in place, ValidateImages insists on frequency index 0 again for both orientations.
    _maxFrequency = {-1, -1};
    _finalized = false;
}

void Capture::Create(int width, int height) {
    if (width < 1 || height < 1) {
        KOR_THROW("Cannot create structured light capture.  The image width and height must be positive.");
    }
    // An unchanged size returns without a Reset, so decoded data and frequency indexes stay; a new
    // set of images at the same size needs Reset.
    if (width == Width() && height == Height()) {
        return;
    }
    if (!_cpu) {
        // Checked before CreateGPU, which destroys the existing targets first: a refused width
        // leaves the capture as it was.
        if (width % 4 != 0) {
            KOR_THROW("Cannot create structured light capture.  The image width must be a multiple of 4.");
        }
        CreateGPU(width, height);
        Reset();
        return;
    }
    _phaseX.create(height, width, CV_32FC1);
    _phaseY.create(height, width, CV_32FC1);
    _maskX.create(height, width, CV_8UC1);
    _maskY.create(height, width, CV_8UC1);
    _finalMask.create(height, width, CV_8UC1);
    for (const cv::Mat* image : {&_phaseX, &_phaseY, &_maskX, &_maskY, &_finalMask}) {
        PreferHugePages(*image);
    }
    Reset();
}

// May be called repeatedly: DestroyGPU returns early when there are no targets, and releasing an
// empty matrix does nothing.
void Capture::Destroy() {
    if (!_cpu) {
        DestroyGPU();
    }
    _phaseX.release();
    _phaseY.release();
    _maskX.release();
    _maskY.release();
    _finalMask.release();
    _maxFrequency = {-1, -1};
    _finalized = false;
}

void Capture::ValidateImages(const cv::Mat& image0, const cv::Mat& image1, const cv::Mat& image2, int orientation,
                             int frequency) const {
    if (_finalized) {
        KOR_THROW("Cannot add phase images.  The capture has already been finalized.");
    }
    if (orientation != 0 && orientation != 1) {
        KOR_THROW("Cannot add phase images.  The orientation index must be 0 or 1.");
    }
    if (frequency < 0) {
        KOR_THROW("Cannot add phase images.  The frequency index must be positive.");
    }
    if (frequency > maximumFrequency) {
        KOR_THROW("Cannot add phase images.  The frequency index must not be greater than " +
                  std::to_string(maximumFrequency) + ".");
    }
    // Indexes may leave gaps: after index 2, index 5 is accepted, and the decoders are told the
    // previous index.
    if (frequency < _maxFrequency[orientation]) {
        KOR_THROW("Cannot add phase images.  The current frequency must be greater than the previous frequency.");
    }
    // Unwrapping needs the coarse phase of frequency index 0 to start from.
    if (_maxFrequency[orientation] < 0 && frequency != 0) {
        KOR_THROW("Cannot add phase images.  The first frequency index of an orientation must be 0.");
    }
    // Both paths read the images as one byte per pixel, so another type would be misread rather
    // than converted.
    if (image0.type() != CV_8UC1 || image1.type() != CV_8UC1 || image2.type() != CV_8UC1) {
        KOR_THROW("Cannot add phase images.  The phase images must be unsigned 8-bit grayscale.");
    }
    // Compares the images with each other only; the decoding path compares them with the size of
    // the capture, which it creates on first use.
    if (image0.size() != image1.size() || image0.size() != image2.size()) {
        KOR_THROW("Cannot add phase images.  The phase images must have the same size.");
    }
}

void Capture::AddImages(const cv::Mat& image0, const cv::Mat& image1, const cv::Mat& image2, int orientation,
                        int frequency) {
    ValidateImages(image0, image1, image2, orientation, frequency);
    if (_cpu) {
        AddImagesCPU(image0, image1, image2, orientation, frequency);
    } else {
        AddImagesGPU(image0, image1, image2, orientation, frequency);
    }
    // Recorded last, because the decoders still need the previous index, and because creating the
    // storage on first use runs Reset, which would wipe a value set earlier.
    _maxFrequency[orientation] = frequency;
}

void Capture::Finalize(int minX, int minY) {
    if (_finalized) {
        return;
    }
    if (IsEmpty()) {
        KOR_THROW("Cannot finalize the capture. No images have been added.");
    }
    // Without it the mask would admit phases of the vertical orientation that were never decoded.
    if (_maxFrequency[1] < 0) {
        KOR_THROW("Cannot finalize the capture.  No images of the vertical orientation have been added.");
    }
    // Progress is stored as index + 1, so with a last index of 5 the default on the CPU path keeps
    // pixels whose progress is at least 6.
    if (minX < 0) {
        minX = _maxFrequency[0];
    }
    if (minY < 0) {
        minY = _maxFrequency[1];
    }
    if (_cpu) {
        FinalizeCPU(minX, minY);
    } else {
        FinalizeGPU(minX, minY);
    }
    // Set only after the path has succeeded, so the getters keep throwing if it fails.
    _finalized = true;
}

} // namespace Kor::StructuredLight
