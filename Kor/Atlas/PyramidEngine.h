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
        // Takes the texture over.
        void Create(Kor::GL::Texture&& texture);
        void Destroy();
        int Width() const { return _texture.Width(); }
        int Height() const { return _texture.Height(); }

        Kor::GL::FrameBufferObject _fbo;
        Kor::GL::Texture _texture;
    };

    struct DownProgram {
        void Create();
        void Use(const Kor::GL::Texture& image);
        Kor::GL::Program _program;
        GLint _image = -2;
        GLint _kernel = -2;
    };
    // A pass over two images whose second is expanded by the kernel: the difference of a level and
    // the next one expanded (DoG), or the sum of a band and the level below expanded (AddUp).
    struct ExpandingPairProgram {
        void Create(const std::string& fragmentShader);
        void Use(const std::string& fragmentShader, const Kor::GL::Texture& image0, const Kor::GL::Texture& image1);
        Kor::GL::Program _program;
        GLint _image0 = -2;
        GLint _image1 = -2;
        GLint _kernel = -2;
    };
    struct DoGProgram : ExpandingPairProgram {
        void Use(const Kor::GL::Texture& image0, const Kor::GL::Texture& image1);
    };
    struct BlendProgram {
        void Create();
        void Use(const Kor::GL::Texture& image0, const Kor::GL::Texture& image1);
        Kor::GL::Program _program;
        GLint _image0 = -2;
        GLint _image1 = -2;
    };
    struct NormalizeProgram {
        void Create();
        void Use(const Kor::GL::Texture& image);
        Kor::GL::Program _program;
        GLint _image = -2;
    };
    struct AddUpProgram : ExpandingPairProgram {
        void Use(const Kor::GL::Texture& image0, const Kor::GL::Texture& image1);
    };

    // levels: frequency bands, at least 1, with 2^levels within the GL texture size limit.
    explicit PyramidEngine(std::size_t levels);
    ~PyramidEngine();
    PyramidEngine(const PyramidEngine&) = delete;
    PyramidEngine& operator=(const PyramidEngine&) = delete;

    // Adds one camera's image (colour in rgb, weight in alpha; sides multiples of 2^levels, all
    // images of a run alike). The record comes back holding another texture of the same size.
    void Blend(Kor::GL::Texture& image);
    // Collapses the run into an 8-bit texture owned by the engine; the next Blend starts anew.
    Kor::GL::Texture& Reconstruct(const std::function<void(const std::string&)>& progress);

private:
    std::size_t _levels;
    Kor::GL::OffscreenContext _context;
    DownProgram _downProgram;
    DoGProgram _dogProgram;
    BlendProgram _blendProgram;
    NormalizeProgram _normalizeProgram;
    AddUpProgram _addUpProgram;
    Kor::GL::Process2D::VertexArrayObject _quad;
    std::vector<FBO> _accumulators;
    FBO _reconstructedFBO;
    FBO _workFBO;
};

} // namespace Kor::Atlas
