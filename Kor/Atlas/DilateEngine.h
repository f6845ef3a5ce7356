#pragma once

#include <opencv2/core/mat.hpp>

#include "Kor/GL/FrameBufferObject.h"
#include "Kor/GL/OffscreenContext.h"
#include "Kor/GL/Process2D.h"
#include "Kor/GL/Program.h"
#include "Kor/GL/Texture.h"

namespace Kor::Atlas {

// Fills the holes (texels with alpha below full) of a 4-channel image by growing the filled
// area one texel per pass: a hole touching filled texels takes the mean of its filled
// 4-neighbours, or of its filled diagonal neighbours when it has none.
class DilateEngine {
public:
    struct Program {
        void Create();
        void Use(const Kor::GL::Texture& texture);

        Kor::GL::Program _program;
        GLint _image = -2;
    };

    struct FBO {
        // Takes the texture over.
        void Create(Kor::GL::Texture&& texture);
        // An 8-bit RGBA target; a target of this size already receives the data instead.
        void Create(int width, int height, const void* data);
        void Destroy();

        Kor::GL::FrameBufferObject _fbo;
        Kor::GL::Texture _texture;
    };

    DilateEngine() = default;
    ~DilateEngine();
    DilateEngine(const DilateEngine&) = delete;
    DilateEngine& operator=(const DilateEngine&) = delete;

    // GPU passes on the texture. After an odd number of passes the record holds the engine's
    // 8-bit result texture and the engine keeps the caller's; nothing happens for iterations <= 0.
    void Run(Kor::GL::Texture& texture, int iterations);
    // Fills the holes of a CV_8UC4 image, on the GPU (alpha 255 is filled) or with the CPU rule
    // (any alpha but 0 is filled; the outermost rows and columns stay).
    void Run(const cv::Mat& input, cv::Mat& output, int iterations, bool gpu);

private:
    void Passes(int width, int height, int iterations);

    Kor::GL::OffscreenContext _context;
    Program _program;
    FBO _targets[2];
    Kor::GL::Process2D::VertexArrayObject _quad;
};

} // namespace Kor::Atlas
