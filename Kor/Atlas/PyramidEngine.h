#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Kor/Atlas/NearestSampler.h"
#include "Kor/GL/FrameBufferObject.h"
#include "Kor/GL/OffscreenContext.h"
#include "Kor/GL/Process2D.h"
#include "Kor/GL/Program.h"
#include "Kor/GL/Texture.h"

namespace Kor::Atlas {

// Blends the atlas-space images of several cameras band by band (a Laplacian pyramid with
// low-passed weights) on the calling thread's headless GL context, so that exposure
// differences between the photos leave no seams. Every level is kept in 32-bit float.
class PyramidEngine {
public:
    struct FBO {
        FBO() = default;
        ~FBO() = default;
        FBO(FBO&&) noexcept = default;
        FBO& operator=(FBO&&) = default;

        // Reuses the texture when its size matches (whatever its format); leaves the framebuffer
        // bound either way.
        void Create(int width, int height, int internalFormat);
        // Takes the texture over and leaves the framebuffer bound.
        void Create(Kor::GL::Texture&& texture);
        void Destroy();
        int Width() const { return _texture.Width(); }
        int Height() const { return _texture.Height(); }

        Kor::GL::FrameBufferObject _fbo;
        Kor::GL::Texture _texture;
    };

    // The passes read whole texels at the centres the 5 x 5 binomial kernel's taps fall on, with
    // the kernel's weights (constants of the shaders), and add them up tap by tap in the
    // kernel's order.

    // Reduce: the finer level filtered into the next coarser one.
    struct DownProgram {
        void Create();
        void Use(const Kor::GL::Texture& image);
        Kor::GL::Program _program;
        GLint _image = -2;
    };
    // One camera's band of a level (the level minus the coarser level expanded) times its
    // low-passed weight, and the weight, drawn with additive blending onto the level's
    // accumulator; texels without weight add nothing and are skipped.
    struct BandProgram {
        void Create();
        void Use(const Kor::GL::Texture& image0, const Kor::GL::Texture& image1);
        Kor::GL::Program _program;
        GLint _image0 = -2;
        GLint _image1 = -2;
    };
    // Accumulate: image0 plus (image1's colour times its weight, its weight).
    struct BlendProgram {
        void Create();
        void Use(const Kor::GL::Texture& image0, const Kor::GL::Texture& image1);
        Kor::GL::Program _program;
        GLint _image0 = -2;
        GLint _image1 = -2;
    };
    // Divide by the weight.
    struct NormalizeProgram {
        void Create();
        void Use(const Kor::GL::Texture& image);
        Kor::GL::Program _program;
        GLint _image = -2;
    };
    // Expand and add: the accumulator image0, divided by its weight as it is read, plus the
    // coarser level image1 expanded. The coarser level is a level already added up, or the
    // coarsest accumulator, which is then divided by its weight as it is read as well.
    struct AddUpProgram {
        explicit AddUpProgram(bool coarsestAccumulator) : _coarsestAccumulator(coarsestAccumulator) {}
        void Create();
        void Use(const Kor::GL::Texture& image0, const Kor::GL::Texture& image1);
        bool _coarsestAccumulator;
        Kor::GL::Program _program;
        GLint _image0 = -2;
        GLint _image1 = -2;
    };

    // levels: frequency bands, at least 1, with 2^levels within the GL texture size limit.
    explicit PyramidEngine(std::size_t levels);
    ~PyramidEngine();
    PyramidEngine(const PyramidEngine&) = delete;
    PyramidEngine& operator=(const PyramidEngine&) = delete;

    // Adds one camera's image (colour in rgb, weight in alpha; sides multiples of 2^levels, all
    // images of a run alike). Exchanges textures with the caller: with 2 levels or more the
    // record comes back holding another GL_RGBA32F texture of the same size, whose contents are
    // undefined, and the texture passed in becomes the engine's; with 1 level it keeps its own.
    void Blend(Kor::GL::Texture& image);
    // Collapses the run into an 8-bit texture owned by the engine (valid until the next
    // Reconstruct or the engine's end); the next Blend starts a new run.
    Kor::GL::Texture& Reconstruct(const std::function<void(const std::string&)>& progress);

private:
    std::size_t _levels;
    Kor::GL::OffscreenContext _context;
    DownProgram _downProgram;
    BandProgram _bandProgram;
    BlendProgram _blendProgram;
    NormalizeProgram _normalizeProgram;
    AddUpProgram _addUpProgram{false};
    AddUpProgram _addUpCoarsestProgram{true};
    Kor::GL::Process2D::VertexArrayObject _quad;
    NearestSampler _nearestSampler;
    // Per level the sum over the cameras of (band x low-passed weight, low-passed weight).
    std::vector<FBO> _accumulators;
    // The accumulators of the last run, for the next one to reuse.
    std::vector<FBO> _keptAccumulators;
    FBO _reconstructedFBO;
    // The target of the coarsest level's accumulation, exchanged with its accumulator.
    FBO _workFBO;
    // The working pyramid: level 0 holds the texture the next Blend hands back, kept from one run
    // to the next (a fresh texture costs more to make than a Blend's passes), levels 1 and up the
    // reduced image, and in Reconstruct the levels added up.
    std::vector<FBO> _working;
};

} // namespace Kor::Atlas
