#pragma once

#include <array>
#include <cstdint>

#include <opencv2/core/mat.hpp>

#include "Kor/GL/OffscreenContext.h"
#include "Kor/StructuredLight/RenderTexture.h"

namespace Kor::StructuredLight {

// Decodes the fringe images one camera records during one capture into projector coordinates.
// For each orientation (0: along the projector's x axis, 1: along its y axis) the caller adds
// the 3 phase-shifted images of every frequency index, lowest first and starting at 0; Finalize
// then gives phase X (projector column / width), phase Y (projector row / height) and a mask
// (255 where both are valid). The CPU path decodes on CPU threads; the GPU path keeps its state
// in render targets of its own offscreen context and needs widths that are multiples of 4.
class Capture {
public:
    // 2^f must fit a 32-bit int and f + 1 the 8-bit progress value.
    static constexpr int maximumFrequency = 30;

    // The intensity limits are fractions of full scale (255).
    Capture(float minPhaseIntensity, float maxPhaseIntensity, float minPhaseRange, bool cpu);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Starts a new set of images at the same size.
    void Reset();
    // Images of phase index 0, 1 and 2 (8-bit grey) of one frequency index of one orientation.
    void AddImages(const cv::Mat& image0, const cv::Mat& image1, const cv::Mat& image2, int orientation,
                   int frequency);
    // Keeps pixels decoded through at least the given frequency indexes (negative: the last
    // one added) with both phases in [0, 1]. Does nothing when already finalized.
    void Finalize(int minX, int minY);

    int Width() const;
    int Height() const;
    bool IsEmpty() const;
    bool IsFinalized() const { return _finalized; }
    int MaxFrequency(int orientation) const;
    const cv::Mat& PhaseX() const;
    const cv::Mat& PhaseY() const;
    const cv::Mat& Mask() const;

    void Create(int width, int height);
    void Destroy();

private:
    void ValidateImages(const cv::Mat& image0, const cv::Mat& image1, const cv::Mat& image2, int orientation,
                        int frequency) const;
    void AddImagesCPU(const cv::Mat& image0, const cv::Mat& image1, const cv::Mat& image2, int orientation,
                      int frequency);
    void FinalizeCPU(int minX, int minY);

    void CreateGPU(int width, int height);
    void ResetGPU();
    void AddImagesGPU(const cv::Mat& image0, const cv::Mat& image1, const cv::Mat& image2, int orientation,
                      int frequency);
    void FinalizeGPU(int minX, int minY);
    void DestroyGPU();
    void DestroyTargets();

    float _minPhaseIntensity;
    float _maxPhaseIntensity;
    float _minPhaseRange;
    Kor::GL::OffscreenContext _context;
    std::array<RenderTexture, 2> _phaseTargets;
    std::array<RenderTexture, 2> _maskTargets;
    RenderTexture _finalMaskTarget;
    cv::Mat _phaseX;
    cv::Mat _phaseY;
    cv::Mat _maskX;
    cv::Mat _maskY;
    cv::Mat _finalMask;
    std::array<std::int32_t, 2> _maxFrequency{-1, -1};
    bool _finalized = false;
    bool _cpu;
};

} // namespace Kor::StructuredLight
