/*
 * Grows filled texels into holes by alternating between two buffers, on the GPU with a fragment
 * shader or on the CPU with DilateOnce. Pass i reads buffer i % 2 and writes the other, so the
 * result ends up in buffer iterations % 2 either way. The GPU paths make the engine's context
 * current, set up both targets at the same size, then let Passes draw the quad once per iteration.
 * The program is built on first use, and the targets stay with the engine between runs.
 */
#include "Kor/Atlas/DilateEngine.h"

#include <chrono>
#include <cmath>
#include <utility>

#include <glog/logging.h>
#include <opencv2/core.hpp>

#include "Kor/Atlas/Passes.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/ScopeTimer.h"
#include "Kor/GL/Error.h"
#include "Kor/GL/Utility.h"

namespace Kor::Atlas {

namespace {

// Whole texels only, so unfiltered fetches; a neighbour past the edge is the edge texel.
const char* const dilateShader = R"(#version 300 es
precision highp float;
precision highp int;
#define alphaThreshold 1.0
uniform highp sampler2D image;
out vec4 color;
vec4 Neighbour(ivec2 texel) {
    return texelFetch(image, clamp(texel, ivec2(0), textureSize(image, 0) - 1), 0);
}
void main() {
    ivec2 texel = ivec2(gl_FragCoord.xy);
    color = texelFetch(image, texel, 0);
    if (color.a >= alphaThreshold) {
        return;
    }
    vec4 sum = vec4(0.0);
    float count = 0.0;
    const ivec2 direct[4] = ivec2[4](ivec2(0, -1), ivec2(0, 1), ivec2(-1, 0), ivec2(1, 0));
    for (int i = 0; i < 4; ++i) {
        vec4 neighbour = Neighbour(texel + direct[i]);
        if (neighbour.a >= alphaThreshold) {
            sum += neighbour;
            count += 1.0;
        }
    }
    if (count > 0.0) {
        color = sum * (1.0 / count);
        return;
    }
    const ivec2 diagonal[4] = ivec2[4](ivec2(-1, -1), ivec2(1, -1), ivec2(-1, 1), ivec2(1, 1));
    for (int i = 0; i < 4; ++i) {
        vec4 neighbour = Neighbour(texel + diagonal[i]);
        if (neighbour.a >= alphaThreshold) {
            sum += neighbour;
            count += 1.0;
        }
    }
    if (count > 0.0) {
        color = sum * (1.0 / count);
    }
}
)";

// One pass of the CPU rule from source into destination (a copy of source).
void DilateOnce(const cv::Mat& source, cv::Mat& destination) {
    static const int direct[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    static const int diagonal[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
    source.copyTo(destination);
    // Stopping one texel short of each border keeps all eight neighbour reads inside the image;
    // border texels keep their copied value.
    for (int y = 1; y < source.rows - 1; ++y) {
        for (int x = 1; x < source.cols - 1; ++x) {
            if (source.at<cv::Vec4b>(y, x)[3] != 0) {
                continue;
            }
            int sum[3] = {0, 0, 0};
            int count = 0;
            for (const auto* offsets : {direct, diagonal}) {
                for (int k = 0; k < 4; ++k) {
                    // Reads source and not destination, so a texel filled in this pass cannot feed
                    // its neighbours until the next one.
                    const cv::Vec4b& neighbour = source.at<cv::Vec4b>(y + offsets[k][0], x + offsets[k][1]);
                    if (neighbour[3] != 0) {
                        for (int c = 0; c < 3; ++c) {
                            sum[c] += neighbour[c];
                        }
                        ++count;
                    }
                }
                if (count > 0) {
                    break;
                }
            }
            if (count > 0) {
                cv::Vec4b& texel = destination.at<cv::Vec4b>(y, x);
                for (int c = 0; c < 3; ++c) {
                    // nearbyint rounds halves to even in the default rounding mode: a sum of 5
                    // over 2 neighbours is 2.5 and becomes 2, while 7 over 2 becomes 4.
                    texel[c] = cv::saturate_cast<uchar>(std::nearbyint(sum[c] * (1.0 / count)));
                }
                texel[3] = 255;
            }
        }
    }
}

} // namespace

void DilateEngine::Program::Create() {
    _program.Destroy();
    _program = Kor::GL::CreateProgram(quadVertexShader, dilateShader);
    _image = _program.GetUniformLocation("image");
}

void DilateEngine::Program::Use(const Kor::GL::Texture& texture) {
    // Building the program needs a current context, which the Run methods have set by the time a
    // pass gets here.
    if (_program.Get() == 0) {
        Create();
    }
    _program.Use();
    Kor::GL::SetUniformTexture(_image, 0, texture.Get());
}

void DilateEngine::FBO::Create(Kor::GL::Texture&& texture) {
    // The texture is moved out first because the argument may be this target's own texture, which
    // Destroy would otherwise release.
    Kor::GL::Texture taken = std::move(texture);
    Destroy();
    _texture = std::move(taken);
    _fbo.Create();
    AttachColorTexture(_texture);
}

void DilateEngine::FBO::Create(int width, int height, const void* data) {
    // Without data a matching target keeps its old content, which the next pass into it overwrites
    // with the full quad.
    if (_texture.Get() != 0 && _texture.Width() == width && _texture.Height() == height) {
        if (data != nullptr) {
            _texture.Bind();
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, data);
            _texture.Unbind();
        }
        return;
    }
    Destroy();
    _fbo.Create();
    _texture.Create(width, height, data, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA, GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE);
    AttachColorTexture(_texture);
    _fbo.Unbind();
}

void DilateEngine::FBO::Destroy() {
    _fbo.Destroy();
    _texture.Destroy();
}

DilateEngine::~DilateEngine() {
    // Releasing GL objects needs their context current, and an exception must not leave a
    // destructor, so failures are logged instead.
    try {
        _context.MakeCurrent();
        // GL deletes a program only once it is no longer in use.
        KOR_GL_CALL(glUseProgram(0), "glUseProgram(0)");
        _program._program.Destroy();
        _targets[0].Destroy();
        _targets[1].Destroy();
        _quad.Destroy();
    } catch (const std::exception& error) {
        Kor::GL::LogReleaseError(error, "Cannot release the dilate engine");
    }
}

// Both targets must already have this size. For 3 iterations the draws go from target 0 to 1, 1 to
// 0 and 0 to 1, so the result is in target 1. Two targets are needed because GL leaves it
// undefined to read a texture while drawing into it.
void DilateEngine::Passes(int width, int height, int iterations) {
    DisableDepthTestAndCulling();
    KOR_GL_CALL(glViewport(0, 0, width, height), "glViewport(0, 0, width, height)");
    for (int i = 0; i < iterations; ++i) {
        _targets[(i + 1) % 2]._fbo.Bind();
        _program.Use(_targets[i % 2]._texture);
        _quad.Draw();
    }
}

void DilateEngine::Run(Kor::GL::Texture& texture, int iterations) {
    if (iterations <= 0) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    _context.MakeCurrent();
    // The size is read before the move below takes the texture away from the caller's object.
    const int width = texture.Width(), height = texture.Height();
    _targets[0].Create(std::move(texture));
    _targets[1].Create(width, height, nullptr);
    Passes(width, height, iterations);
    texture = std::move(_targets[iterations % 2]._texture);
    // The log's figure is the work, not only its queueing.
    KOR_GL_CALL(glFinish(), "glFinish()");
    LOG(INFO) << "Dilate [" << width << " x " << height << "] " << iterations << " iterations "
              << "[" << ElapsedMilliseconds(start) << " ms]";
}

void DilateEngine::Run(const cv::Mat& input, cv::Mat& output, int iterations, bool gpu) {
    if (input.type() != CV_8UC4) {
        KOR_THROW("Cannot dilate image.  The source image must be 8-bit 4-channel.");
    }
    if (iterations < 1) {
        KOR_THROW("Cannot dilate image.  The number of iterations must be positive.");
    }
    const auto start = std::chrono::steady_clock::now();
    if (gpu) {
        _context.MakeCurrent();
        // GL reads the rows back to back.
        const cv::Mat pixels = input.isContinuous() ? input : input.clone();
        _targets[0].Create(pixels.cols, pixels.rows, pixels.data);
        _targets[1].Create(pixels.cols, pixels.rows, nullptr);
        Passes(pixels.cols, pixels.rows, iterations);
        _targets[iterations % 2]._texture.Read(output, GL_RGBA, GL_UNSIGNED_BYTE);
        LOG(INFO) << "Dilate " << input.cols << " x " << input.rows << "[" << ElapsedMilliseconds(start) << " ms]";
        return;
    }
    // The clone keeps the caller's image unchanged, since the second pass writes into the first
    // buffer.
    cv::Mat buffers[2] = {input.clone(), cv::Mat(input.size(), input.type())};
    for (int i = 0; i < iterations; ++i) {
        DilateOnce(buffers[i % 2], buffers[(i + 1) % 2]);
    }
    // Assigning a cv::Mat shares its pixels, so nothing is copied and the data outlives the local
    // array.
    output = buffers[iterations % 2];
    LOG(INFO) << "Dilate " << input.cols << " x " << input.rows << " CPU " << "[" << ElapsedMilliseconds(start)
              << " ms]";
}

} // namespace Kor::Atlas
