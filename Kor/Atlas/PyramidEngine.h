#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Kor/GL/FrameBufferObject.h"
#include "Kor/GL/OffscreenContext.h"
#include "Kor/GL/Process2D.h"
#include "Kor/GL/Program.h"
#include "Kor/GL/Texture.h"

namespace Kor::Atlas {

// Blends the atlas-space images of several cameras band by band (a Laplacian pyramid with
// low-passed weights) on the calling thread's headless GL context, so that exposure
// differences between the photos leave no seams.
class PyramidEngine {
public:
    struct FBO {
        FBO() = default;
        ~FBO() = default;
        FBO(FBO&&) noexcept = default;
        FBO& operator=(FBO&&) = default;

        // Reuses the texture when its size matches; leaves the framebuffer bound either way.
        void Create(int width, int height, int internalFormat);
        void Destroy();
        int Width() const { return _texture.Width(); }
        int Height() const { return _texture.Height(); }

        Kor::GL::FrameBufferObject _fbo;
        Kor::GL::Texture _texture;
    };

    // A full-screen pass that reads one or two textures texel by texel (image0 on unit 0, image1
    // on unit 1), built from its fragment shader on first use and kept.
    struct PassProgram {
        PassProgram(const std::string& fragmentShader, int images) : _fragmentShader(fragmentShader), _images(images) {}
        void Create();
        void Use(const Kor::GL::Texture& image0, const Kor::GL::Texture* image1 = nullptr);

        const std::string& _fragmentShader;
        int _images;
        Kor::GL::Program _program;
        GLint _image0 = -2;
        GLint _image1 = -2;
    };

    // levels: frequency bands, at least 1, with 2^levels within the GL texture size limit.
    explicit PyramidEngine(std::size_t levels);
    ~PyramidEngine();
    PyramidEngine(const PyramidEngine&) = delete;
    PyramidEngine& operator=(const PyramidEngine&) = delete;

    // Adds one camera's image (colour in rgb, weight in alpha, any format GL samples as float;
    // sides multiples of 2^levels, all images of a run alike). The image is only read.
    void Blend(const Kor::GL::Texture& image);
    // Collapses the run into an 8-bit texture handed to the caller; the next Blend starts anew.
    // The engine keeps its accumulating levels for the next run, which spares their allocation
    // when it has the same size; destroying the engine frees them.
    Kor::GL::Texture Reconstruct(const std::function<void(const std::string&)>& progress);

private:
    std::size_t _levels;
    // Between the first Blend of a run and its Reconstruct.
    bool _runOpen = false;
    Kor::GL::OffscreenContext _context;
    PassProgram _downProgram;
    PassProgram _bandProgram;
    PassProgram _coarsestProgram;
    PassProgram _normalizeProgram;
    PassProgram _addUpProgram;
    Kor::GL::Process2D::VertexArrayObject _quad;
    // Per level the sum over the cameras of (band x low-passed weight, low-passed weight).
    std::vector<FBO> _accumulators;
    // Levels 1 and up of the image being blended, kept for the next camera of the run (freed by
    // Reconstruct).
    std::vector<FBO> _gaussianLevels;
    // Targets of the summed-up levels 1 .. levels - 2 (index by level).
    std::vector<FBO> _summedLevels;
    FBO _reconstructedFBO;
};

} // namespace Kor::Atlas
