#include "Kor/Atlas/PyramidEngine.h"

#include <chrono>
#include <utility>

#include <glog/logging.h>

#include "Kor/Atlas/Passes.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/ScopeTimer.h"
#include "Kor/GL/Error.h"

namespace Kor::Atlas {

namespace {

// Adds what a pass draws to what its target holds, in float, so that a camera's contribution
// goes straight into an accumulator without a copy of it; off again however the pass ends,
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

void DestroyAll(std::vector<PyramidEngine::FBO>& records) {
    for (PyramidEngine::FBO& record : records) {
        record.Destroy();
    }
}

} // namespace

void PyramidEngine::FBO::Create(int width, int height, int internalFormat) {
    if (_texture.Get() != 0 && _texture.Width() == width && _texture.Height() == height) {
        _fbo.Bind();
        KOR_GL_CALL(glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _texture.Get(), 0),
                    "glFramebufferTexture2D(0x8D40, 0x8CE0, 0x0DE1, _texture.Get(), 0)");
        return;
    }
    Destroy();
    Kor::GL::Texture texture;
    texture.Create(width, height, nullptr, GL_RGBA, GL_FLOAT, internalFormat, GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE);
    Create(std::move(texture));
}

void PyramidEngine::FBO::Create(Kor::GL::Texture&& texture) {
    Kor::GL::Texture taken = std::move(texture);
    Destroy();
    _texture = std::move(taken);
    _fbo.Create();
    AttachColorTexture(_texture);
}

void PyramidEngine::FBO::Destroy() {
    _fbo.Destroy();
    _texture.Destroy();
}

PyramidEngine::PyramidEngine(std::size_t levels) : _levels(levels) {
    if (levels == 0) {
        KOR_THROW("Cannot create pyramid engine.  The number of pyramid levels must be greater than zero.");
    }
}

PyramidEngine::~PyramidEngine() {
    try {
        _context.MakeCurrent();
        // GL deletes a program only once it is no longer in use.
        KOR_GL_CALL(glUseProgram(0), "glUseProgram(0)");
        _downProgram._program.Destroy();
        _bandProgram._program.Destroy();
        _blendProgram._program.Destroy();
        _normalizeProgram._program.Destroy();
        _addUpProgram._program.Destroy();
        _addUpCoarsestProgram._program.Destroy();
        _quad.Destroy();
        _nearestSampler.Destroy();
        DestroyAll(_accumulators);
        DestroyAll(_keptAccumulators);
        DestroyAll(_working);
        _reconstructedFBO.Destroy();
        _workFBO.Destroy();
    } catch (const std::exception& error) {
        Kor::GL::LogReleaseError(error, "Cannot release the pyramid engine");
    }
}

// Reduce the image level by level, then add each level's band (the level minus the next coarser
// one expanded), weighted, onto the level's accumulator in one blended pass; the coarsest level
// adds its own weighted colour through the work framebuffer. The image itself is level 0 and is
// only read.
void PyramidEngine::Blend(Kor::GL::Texture& image) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t runLevels = _accumulators.size();
    // 2^levels must fit the int that the size test below divides by. Beyond 30 levels no
    // texture could be blended anyway: its sides would exceed every GL's maximum texture size.
    if (_levels > 30) {
        KOR_THROW("Cannot blend the camera textures.  The number of pyramid levels is too large for the maximum "
                  "texture size.");
    }
    const int sizeMultiple = 1 << _levels;
    KOR_ASSERT((image.Width() > 0) && (image.Height() > 0));
    KOR_ASSERT(((image.Width() % sizeMultiple) == 0) && ((image.Height() % sizeMultiple) == 0));
    _context.MakeCurrent();
    const bool newRun = runLevels != _levels;
    // Accumulated levels of another size would blend unrelated texels.
    if (!newRun && (image.Width() != _accumulators[0].Width() || image.Height() != _accumulators[0].Height())) {
        KOR_THROW("Cannot blend the camera textures.  Every image of one blending run must have the size of the "
                  "first.");
    }
    if (newRun && _keptAccumulators.size() == _levels) {
        _accumulators = std::move(_keptAccumulators);
    }
    _keptAccumulators.clear();
    _accumulators.resize(_levels);
    _working.resize(_levels);
    DisableDepthTestAndCulling();
    const NearestReads nearestReads(_nearestSampler);

    // The reduced levels first: the band passes after them read only finished levels, so that
    // the GL queues them one after another without waiting for each.
    const Kor::GL::Texture* curr = &image;
    for (std::size_t n = 0; n + 1 < _levels; ++n) {
        FBO& next = _working[n + 1];
        next.Create((curr->Width() + 1) / 2, (curr->Height() + 1) / 2, GL_RGBA32F);
        KOR_GL_CALL(glViewport(0, 0, next.Width(), next.Height()), "glViewport(0, 0, next.Width(), next.Height())");
        _downProgram.Use(*curr);
        _quad.Draw();
        curr = &next._texture;
    }
    for (std::size_t n = 0; n < _levels; ++n) {
        curr = n == 0 ? &image : &_working[n]._texture;
        const int width = curr->Width(), height = curr->Height();
        FBO& accumulator = _accumulators[n];
        if (newRun) {
            accumulator.Create(width, height, GL_RGBA32F);
            KOR_GL_CALL(glClearColor(0.0f, 0.0f, 0.0f, 0.0f), "glClearColor(0.0f, 0.0f, 0.0f, 0.0f)");
            KOR_GL_CALL(glClear(GL_COLOR_BUFFER_BIT), "glClear(0x00004000)");
        }
        if (n + 1 < _levels) {
            accumulator.Create(width, height, GL_RGBA32F);
            KOR_GL_CALL(glViewport(0, 0, width, height), "glViewport(0, 0, curr.Width(), curr.Height())");
            const AdditiveBlending blending;
            _bandProgram.Use(*curr, _working[n + 1]._texture);
            _quad.Draw();
        } else {
            _workFBO.Create(width, height, GL_RGBA32F);
            KOR_GL_CALL(glViewport(0, 0, width, height), "glViewport(0, 0, curr.Width(), curr.Height())");
            _blendProgram.Use(accumulator._texture, *curr);
            _quad.Draw();
            std::swap(accumulator, _workFBO);
        }
    }
    if (_levels > 1) {
        // The engine keeps the caller's texture and hands back the one its level 0 held.
        FBO& levelZero = _working[0];
        if (levelZero._texture.InternalFormat() != GL_RGBA32F) {
            levelZero.Destroy();
        }
        levelZero.Create(image.Width(), image.Height(), GL_RGBA32F);
        Kor::GL::Texture handedBack = std::move(levelZero._texture);
        levelZero.Create(std::move(image));
        image = std::move(handedBack);
    }
    // The log's figure is the work, not only its queueing.
    KOR_GL_CALL(glFinish(), "glFinish()");
    LOG(INFO) << "PyramidEngine::Blend "
              << "[" << ElapsedMilliseconds(start) << " ms]";
}

// Dividing each level by its weight happens as the levels are read, so that normalising and
// adding up take one pass per level; the reports stay one per level normalised and one per level
// added. The levels added up go into the working pyramid, whose reduced images are no longer
// needed.
Kor::GL::Texture& PyramidEngine::Reconstruct(const std::function<void(const std::string&)>& progress) {
    const auto start = std::chrono::steady_clock::now();
    if (_accumulators.empty() || _accumulators.size() != _levels) {
        KOR_THROW("Cannot reconstruct the image pyramid.  The image pyramid is empty.");
    }
    _context.MakeCurrent();
    DisableDepthTestAndCulling();
    const NearestReads nearestReads(_nearestSampler);
    static const std::string updateMessage = "Combining texture";
    for (std::size_t n = 0; n < _levels; ++n) {
        progress(updateMessage);
    }
    if (_levels == 1) {
        // One band: the level divided by its weight is the result.
        _reconstructedFBO.Create(_accumulators[0].Width(), _accumulators[0].Height(), GL_RGBA);
        KOR_GL_CALL(glViewport(0, 0, _reconstructedFBO.Width(), _reconstructedFBO.Height()),
                    "glViewport(0, 0, _reconstructedFBO.Width(), _reconstructedFBO.Height())");
        _normalizeProgram.Use(_accumulators[0]._texture);
        _quad.Draw();
    }
    // The coarser level of level k: the coarsest accumulator, or the level added up before.
    const auto coarser = [this](std::size_t k) -> const Kor::GL::Texture& {
        return k + 2 == _levels ? _accumulators[k + 1]._texture : _working[k + 1]._texture;
    };
    const auto addUp = [this](std::size_t k) -> AddUpProgram& {
        return k + 2 == _levels ? _addUpCoarsestProgram : _addUpProgram;
    };
    for (std::size_t k = _levels - 1; k-- > 1;) {
        progress(updateMessage);
        FBO& curr = _working[k];
        curr.Create(_accumulators[k].Width(), _accumulators[k].Height(), GL_RGBA32F);
        KOR_GL_CALL(glViewport(0, 0, curr.Width(), curr.Height()), "glViewport(0, 0, curr.Width(), curr.Height())");
        addUp(k).Use(_accumulators[k]._texture, coarser(k));
        _quad.Draw();
    }
    if (_levels > 1) {
        progress(updateMessage);
        // The 8-bit result clamps the sum to [0, 1].
        _reconstructedFBO.Create(_accumulators[0].Width(), _accumulators[0].Height(), GL_RGBA);
        KOR_GL_CALL(glViewport(0, 0, _reconstructedFBO.Width(), _reconstructedFBO.Height()),
                    "glViewport(0, 0, _reconstructedFBO.Width(), _reconstructedFBO.Height())");
        addUp(0).Use(_accumulators[0]._texture, coarser(0));
        _quad.Draw();
    }
    KOR_GL_CALL(glFinish(), "glFinish()");
    // The next run keeps its levels in these textures instead of making them anew (fresh memory
    // costs more to touch than the blending's passes); the engine's end frees them.
    _keptAccumulators = std::move(_accumulators);
    _accumulators.clear();
    LOG(INFO) << "PyramidEngine::Reconstruct "
              << "[" << ElapsedMilliseconds(start) << " ms]";
    return _reconstructedFBO._texture;
}

} // namespace Kor::Atlas
