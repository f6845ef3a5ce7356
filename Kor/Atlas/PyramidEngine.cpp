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

void Viewport(const PyramidEngine::FBO& target) {
    KOR_GL_CALL(glViewport(0, 0, target.Width(), target.Height()), "glViewport(0, 0, fbo.Width(), fbo.Height())");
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
    _texture.Create(width, height, nullptr, GL_RGBA, GL_FLOAT, internalFormat, GL_LINEAR, GL_LINEAR,
                    GL_CLAMP_TO_EDGE);
    Create(std::move(_texture));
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
        _dogProgram._program.Destroy();
        _blendProgram._program.Destroy();
        _normalizeProgram._program.Destroy();
        _addUpProgram._program.Destroy();
        _quad.Destroy();
        for (FBO& accumulator : _accumulators) {
            accumulator.Destroy();
        }
        _reconstructedFBO.Destroy();
        _workFBO.Destroy();
    } catch (const std::exception& error) {
        Kor::GL::LogError(error, "Cannot release the pyramid engine");
    }
}

void PyramidEngine::Blend(Kor::GL::Texture& image) {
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
    const bool newRun = _accumulators.size() != _levels;
    // Accumulated levels of another size would blend unrelated texels.
    if (!newRun && (image.Width() != _accumulators[0].Width() || image.Height() != _accumulators[0].Height())) {
        KOR_THROW("Cannot blend the camera textures.  Every image of one blending run must have the size of the "
                  "first.");
    }
    _accumulators.resize(_levels);
    DisableDepthTestAndCulling();

    std::vector<FBO> working(_levels);
    working[0].Create(std::move(image));
    for (std::size_t n = 0; n < _levels; ++n) {
        FBO& curr = working[n];
        if (n + 1 < _levels) {
            FBO& next = working[n + 1];
            next.Create((curr.Width() + 1) / 2, (curr.Height() + 1) / 2, GL_RGBA32F);
            KOR_GL_CALL(glViewport(0, 0, next.Width(), next.Height()),
                        "glViewport(0, 0, next.Width(), next.Height())");
            _downProgram.Use(curr._texture);
            _quad.Draw();
            _workFBO.Create(curr.Width(), curr.Height(), GL_RGBA32F);
            KOR_GL_CALL(glViewport(0, 0, curr.Width(), curr.Height()),
                        "glViewport(0, 0, curr.Width(), curr.Height())");
            _dogProgram.Use(curr._texture, next._texture);
            _quad.Draw();
            std::swap(curr, _workFBO);
        } else {
            KOR_GL_CALL(glViewport(0, 0, curr.Width(), curr.Height()),
                        "glViewport(0, 0, curr.Width(), curr.Height())");
        }
        FBO& accumulator = _accumulators[n];
        if (newRun) {
            accumulator.Create(curr.Width(), curr.Height(), GL_RGBA32F);
            KOR_GL_CALL(glClearColor(0.0f, 0.0f, 0.0f, 0.0f), "glClearColor(0.0f, 0.0f, 0.0f, 0.0f)");
            KOR_GL_CALL(glClear(GL_COLOR_BUFFER_BIT), "glClear(0x00004000)");
        }
        _workFBO.Create(curr.Width(), curr.Height(), GL_RGBA32F);
        Viewport(_workFBO);
        _blendProgram.Use(accumulator._texture, curr._texture);
        _quad.Draw();
        std::swap(accumulator, _workFBO);
    }
    image.Destroy();
    image = std::move(working[0]._texture);
    LOG(INFO) << "PyramidEngine::Blend " << "[" << ElapsedMilliseconds(start) << " ms]";
    for (FBO& level : working) {
        level.Destroy();
    }
}

Kor::GL::Texture& PyramidEngine::Reconstruct(const std::function<void(const std::string&)>& progress) {
    const auto start = std::chrono::steady_clock::now();
    if (_accumulators.empty() || _accumulators.size() != _levels) {
        KOR_THROW("Cannot reconstruct the image pyramid.  The image pyramid is empty.");
    }
    _context.MakeCurrent();
    DisableDepthTestAndCulling();
    static const std::string updateMessage = "Combining texture";
    const std::size_t levels = _levels;
    // With a single band the normalised level is the result.
    const std::size_t normalised = levels == 1 ? 0 : levels;
    for (std::size_t n = 0; n < normalised; ++n) {
        progress(updateMessage);
        _workFBO.Create(_accumulators[n].Width(), _accumulators[n].Height(), GL_RGBA32F);
        Viewport(_workFBO);
        _normalizeProgram.Use(_accumulators[n]._texture);
        _quad.Draw();
        std::swap(_accumulators[n], _workFBO);
    }
    for (std::size_t k = levels - 1; k-- > 1;) {
        progress(updateMessage);
        _workFBO.Create(_accumulators[k].Width(), _accumulators[k].Height(), GL_RGBA32F);
        KOR_GL_CALL(glViewport(0, 0, _workFBO.Width(), _workFBO.Height()),
                    "glViewport(0, 0, curr.Width(), curr.Height())");
        _addUpProgram.Use(_accumulators[k]._texture, _accumulators[k + 1]._texture);
        _quad.Draw();
        std::swap(_accumulators[k], _workFBO);
    }
    progress(updateMessage);
    _reconstructedFBO.Create(_accumulators[0].Width(), _accumulators[0].Height(), GL_RGBA);
    KOR_GL_CALL(glViewport(0, 0, _reconstructedFBO.Width(), _reconstructedFBO.Height()),
                "glViewport(0, 0, _reconstructedFBO.Width(), _reconstructedFBO.Height())");
    if (levels == 1) {
        _normalizeProgram.Use(_accumulators[0]._texture);
    } else {
        _addUpProgram.Use(_accumulators[0]._texture, _accumulators[1]._texture);
    }
    _quad.Draw();
    for (FBO& accumulator : _accumulators) {
        accumulator.Destroy();
    }
    _accumulators.clear();
    _workFBO.Destroy();
    LOG(INFO) << "PyramidEngine::Reconstruct " << "[" << ElapsedMilliseconds(start) << " ms]";
    return _reconstructedFBO._texture;
}

} // namespace Kor::Atlas
