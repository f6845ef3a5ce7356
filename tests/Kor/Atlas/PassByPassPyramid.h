#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Kor/Atlas/PyramidEngine.h"

namespace Kor::Testing {

// The multi-band blending evaluated the plain way on the GPU, one pass per step and every level
// in a GL_RGBA32F texture: filtered reads at the kernel's offsets, the expansion picking its
// taps by the output texel's parity out of all 25, the band, the accumulation, the division by
// the weight and the adding up each a pass of its own whose target then takes the level's place.
// The engine's fused passes must give the same result to the bit.
class PassByPassPyramid {
public:
    explicit PassByPassPyramid(std::size_t levels);
    ~PassByPassPyramid();
    PassByPassPyramid(const PassByPassPyramid&) = delete;
    PassByPassPyramid& operator=(const PassByPassPyramid&) = delete;

    // Adds one camera's image; the texture is copied, never changed.
    void Blend(const Kor::GL::Texture& image);
    // The run's 8-bit result (rows bottom-up, as GL stores them); the next Blend starts anew.
    cv::Mat Reconstruct();

    // The single steps on float textures of the caller's, into a new GL_RGBA32F texture.
    Kor::GL::Texture Reduce(const Kor::GL::Texture& finer);
    Kor::GL::Texture Band(const Kor::GL::Texture& level, const Kor::GL::Texture& coarser);
    Kor::GL::Texture Accumulate(const Kor::GL::Texture& sum, const Kor::GL::Texture& level);
    Kor::GL::Texture Normalize(const Kor::GL::Texture& sum);
    Kor::GL::Texture AddUp(const Kor::GL::Texture& level, const Kor::GL::Texture& coarser);

private:
    using FBO = Kor::Atlas::PyramidEngine::FBO;
    struct Program {
        Kor::GL::Program program;
        bool kernel = false;
        bool expand = false;
    };
    // Draws program into target with images 0 and 1 (the kernel refers to the last one).
    void Pass(Program& program, FBO& target, const Kor::GL::Texture& image0, const Kor::GL::Texture* image1);
    Kor::GL::Texture Step(Program& program, const Kor::GL::Texture& image0, const Kor::GL::Texture* image1);

    std::size_t _levels;
    Program _copy, _down, _dog, _blend, _normalize, _addUp;
    Kor::GL::Process2D::VertexArrayObject _quad;
    std::vector<FBO> _accumulators;
    FBO _work;
};

} // namespace Kor::Testing
