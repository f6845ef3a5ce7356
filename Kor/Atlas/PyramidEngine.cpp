#include "Kor/Atlas/PyramidEngine.h"

#include <chrono>
#include <utility>

#include <glog/logging.h>

#include "Kor/Atlas/Passes.h"
#include "Kor/Atlas/PyramidShaders.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/ScopeTimer.h"
#include "Kor/GL/Error.h"

namespace Kor::Atlas {

namespace {

void Viewport(const PyramidEngine::FBO& target) {
    KOR_GL_CALL(glViewport(0, 0, target.Width(), target.Height()), "glViewport(0, 0, fbo.Width(), fbo.Height())");
}

// Adds what a pass draws to what its target holds, in float, so that a camera's contribution
// goes straight into the accumulators without a copy of each; off again however the pass ends,
// since the engines of a thread share one GL state.
class AdditiveBlending {
public:
    AdditiveBlending() {
        KOR_GL_CALL(glBlendEquation(GL_FUNC_ADD), "glBlendEquation(0x8006)");
        KOR_GL_CALL(glBlendFunc(GL_ONE, GL_ONE), "glBlendFunc(1, 1)");
        KOR_GL_CALL(glEnable(GL_BLEND), "glEnable(0x0BE2)");
    }
    ~AdditiveBlending() { glDisable(GL_BLEND); }
    AdditiveBlending(const AdditiveBlending&) = delete;
    AdditiveBlending& operator=(const AdditiveBlending&) = delete;
};

} // namespace

void PyramidEngine::FBO::Create(int width, int height, int internalFormat) {
    if (_texture.Get() != 0 && _texture.Width() == width && _texture.Height() == height) {
        _fbo.Bind();
        KOR_GL_CALL(glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _texture.Get(), 0),
                    "glFramebufferTexture2D(0x8D40, 0x8CE0, 0x0DE1, _texture.Get(), 0)");
        return;
    }
    Destroy();
    // Only the framebuffer wrapper's Create binds; the texture is attached after.
    Kor::GL::Texture texture;
    texture.Create(width, height, nullptr, GL_RGBA, GL_FLOAT, internalFormat, GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE);
    _texture = std::move(texture);
    _fbo.Create();
    AttachColorTexture(_texture);
}

void PyramidEngine::FBO::Destroy() {
    _fbo.Destroy();
    _texture.Destroy();
}

PyramidEngine::PyramidEngine(std::size_t levels)
    : _levels(levels), _downProgram(pyramidDownShader, 1), _bandProgram(pyramidBandShader, 2),
      _coarsestProgram(pyramidCoarsestShader, 1), _normalizeProgram(pyramidNormalizeShader, 1),
      _addUpProgram(pyramidAddUpShader, 2) {
    if (levels == 0) {
        KOR_THROW("Cannot create pyramid engine.  The number of pyramid levels must be greater than zero.");
    }
}

PyramidEngine::~PyramidEngine() {
    try {
        _context.MakeCurrent();
        // GL deletes a program only once it is no longer in use.
        KOR_GL_CALL(glUseProgram(0), "glUseProgram(0)");
        for (PassProgram* program :
             {&_downProgram, &_bandProgram, &_coarsestProgram, &_normalizeProgram, &_addUpProgram}) {
            program->_program.Destroy();
        }
        _quad.Destroy();
        for (std::vector<FBO>* levels : {&_accumulators, &_gaussianLevels, &_summedLevels}) {
            for (FBO& level : *levels) {
                level.Destroy();
            }
        }
        _reconstructedFBO.Destroy();
    } catch (const std::exception& error) {
        Kor::GL::LogError(error, "Cannot release the pyramid engine");
    }
}

// Per level: reduce the level into the next coarser one, then add the band between the two,
// weighted, to the level's accumulator in one blended pass; the coarsest level adds its own
// weighted colour. The image itself is level 0 and is only read.
void PyramidEngine::Blend(const Kor::GL::Texture& image) {
    const auto start = std::chrono::steady_clock::now();
    _context.MakeCurrent();
    // 2^levels must be a texture size, or the size test below would overflow.
    GLint maximumSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maximumSize);
    if (_levels > 30 || (std::size_t{1} << _levels) > static_cast<std::size_t>(maximumSize)) {
        KOR_THROW("Cannot blend the camera textures.  The number of pyramid levels is too large for the maximum "
                  "texture size.");
    }
    const int sizeMultiple = 1 << _levels;
    KOR_ASSERT((image.Width() > 0) && (image.Height() > 0));
    KOR_ASSERT(((image.Width() % sizeMultiple) == 0) && ((image.Height() % sizeMultiple) == 0));
    const bool newRun = !_runOpen;
    // Accumulated levels of another size would blend unrelated texels.
    if (!newRun && (image.Width() != _accumulators[0].Width() || image.Height() != _accumulators[0].Height())) {
        KOR_THROW("Cannot blend the camera textures.  Every image of one blending run must have the size of the "
                  "first.");
    }
    _accumulators.resize(_levels);
    _gaussianLevels.resize(_levels - 1);
    DisableDepthTestAndCulling();
    _runOpen = true;

    const Kor::GL::Texture* level = &image;
    for (std::size_t n = 0; n < _levels; ++n) {
        const int width = image.Width() >> n, height = image.Height() >> n;
        const Kor::GL::Texture* coarser = nullptr;
        if (n + 1 < _levels) {
            FBO& next = _gaussianLevels[n];
            // Low-passed colours and weights need no more than half floats; only the sums do.
            next.Create(width / 2, height / 2, GL_RGBA16F);
            KOR_GL_CALL(glViewport(0, 0, next.Width(), next.Height()),
                        "glViewport(0, 0, next.Width(), next.Height())");
            _downProgram.Use(*level);
            _quad.Draw();
            coarser = &next._texture;
        }
        FBO& accumulator = _accumulators[n];
        accumulator.Create(width, height, GL_RGBA32F);
        if (newRun) {
            KOR_GL_CALL(glClearColor(0.0f, 0.0f, 0.0f, 0.0f), "glClearColor(0.0f, 0.0f, 0.0f, 0.0f)");
            KOR_GL_CALL(glClear(GL_COLOR_BUFFER_BIT), "glClear(0x00004000)");
        }
        KOR_GL_CALL(glViewport(0, 0, width, height), "glViewport(0, 0, curr.Width(), curr.Height())");
        {
            const AdditiveBlending blending;
            if (coarser != nullptr) {
                _bandProgram.Use(*level, coarser);
            } else {
                _coarsestProgram.Use(*level);
            }
            _quad.Draw();
        }
        level = coarser;
    }
    // The log's figure is the work, not only its queueing.
    KOR_GL_CALL(glFinish(), "glFinish()");
    LOG(INFO) << "PyramidEngine::Blend "
              << "[" << ElapsedMilliseconds(start) << " ms]";
}

// Each pass normalises the level it adds to and the coarser level it expands, so that
// normalising and adding up take one pass per level. The reports stay one per level
// normalised and one per level added. A summed-up level takes its accumulator's place, and the
// accumulator's texture becomes the summed level's target of the next run.
Kor::GL::Texture PyramidEngine::Reconstruct(const std::function<void(const std::string&)>& progress) {
    const auto start = std::chrono::steady_clock::now();
    if (!_runOpen) {
        KOR_THROW("Cannot reconstruct the image pyramid.  The image pyramid is empty.");
    }
    // The accumulators are overwritten below: whatever happens, the next Blend starts anew.
    _runOpen = false;
    _context.MakeCurrent();
    DisableDepthTestAndCulling();
    // The next run makes its reduced levels anew; their memory is better free while the atlas is
    // finished, and costs little to make again.
    for (FBO& level : _gaussianLevels) {
        level.Destroy();
    }
    static const std::string updateMessage = "Combining texture";
    for (std::size_t n = 0; n < _levels; ++n) {
        progress(updateMessage);
    }
    const int width = _accumulators[0].Width(), height = _accumulators[0].Height();
    if (_levels == 1) {
        _reconstructedFBO.Create(width, height, GL_RGBA);
        Viewport(_reconstructedFBO);
        _normalizeProgram.Use(_accumulators[0]._texture);
        _quad.Draw();
    }
    _summedLevels.resize(_levels);
    for (std::size_t k = _levels - 1; k-- > 0;) {
        progress(updateMessage);
        // The finest level goes into the 8-bit result, which clamps it to [0, 1].
        FBO& target = k == 0 ? _reconstructedFBO : _summedLevels[k];
        target.Create(width >> k, height >> k, k == 0 ? GL_RGBA : GL_RGBA32F);
        Viewport(target);
        _addUpProgram.Use(_accumulators[k]._texture, &_accumulators[k + 1]._texture);
        _quad.Draw();
        if (k > 0) {
            std::swap(_accumulators[k], _summedLevels[k]);
        }
    }
    KOR_GL_CALL(glFinish(), "glFinish()");
    Kor::GL::Texture result = std::move(_reconstructedFBO._texture);
    _reconstructedFBO.Destroy();
    LOG(INFO) << "PyramidEngine::Reconstruct " << "[" << ElapsedMilliseconds(start) << " ms]";
    return result;
}

} // namespace Kor::Atlas
