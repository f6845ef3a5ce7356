/*
 * Draws one mesh with three programs: depth for a caller's projection, depth as a camera sees it,
 * and the atlas with that camera's photo bound. SetMesh must come before any draw and SetCanonical
 * before Atlas. For each photo, Atlas derives a depth range, has RenderCameraDepth fill _depthFBO,
 * then draws the layout's views with both the photo and that depth as input. AtlasDepth draws into
 * the same _depthFBO, so it replaces the camera's depth.
 */
#include "Kor/Atlas/RenderEngine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <glog/logging.h>

#include "Kor/Core/ScopeTimer.h"
#include "Kor/GL/Error.h"

namespace Kor::Atlas {

namespace {

// Set anew for each pass, because the engines of a thread share one GL state and the pyramid
// passes switch both tests off.
void EnableDepthTestAndCulling() {
    KOR_GL_CALL(glEnable(GL_DEPTH_TEST), "glEnable(0x0B71)");
    KOR_GL_CALL(glDepthFunc(GL_LESS), "glDepthFunc(0x0201)");
    KOR_GL_CALL(glEnable(GL_CULL_FACE), "glEnable(0x0B44)");
    KOR_GL_CALL(glCullFace(GL_BACK), "glCullFace(0x0405)");
}

} // namespace

// An exception leaving a destructor would end the program, so a failed release is only logged.
RenderEngine::~RenderEngine() {
    try {
        _context.MakeCurrent();
        // GL deletes a program only once it is no longer in use.
        KOR_GL_CALL(glUseProgram(0), "glUseProgram(0)");
        _cameraDepthProgram._program.Destroy();
        _atlasDepthProgram._program.Destroy();
        _atlasProgram._program.Destroy();
        _depthFBO.Destroy();
        _atlasFBO.Destroy();
        _depthBuffer.Destroy();
        _vao.Destroy();
    } catch (const std::exception& error) {
        Kor::GL::LogReleaseError(error, "Cannot release the atlas render engine");
    }
}

void RenderEngine::SetMesh(const void* positions, const void* normals, unsigned long vertexCount,
                           const void* triangles, unsigned long triangleCount) {
    _context.MakeCurrent();
    _vao.Create(positions, normals, vertexCount, triangles, triangleCount);
}

void RenderEngine::SetCanonical(const Canonical& layout) { canonical = layout; }

void RenderEngine::AtlasDepth(cv::Mat& depth, const cv::Matx44d& projection, const cv::Size& size) {
    const auto start = std::chrono::steady_clock::now();
    _context.MakeCurrent();
    _depthFBO.Create(size.width, size.height);
    _depthFBO._fbo.Bind();
    EnableDepthTestAndCulling();
    KOR_GL_CALL(glViewport(0, 0, size.width, size.height), "glViewport(0, 0, size.width, size.height)");
    KOR_GL_CALL(glClear(GL_DEPTH_BUFFER_BIT), "glClear(0x00000100)");
    _atlasDepthProgram.Use(projection);
    _vao.Draw();
    _depthFBO._texture.Read(depth, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT);
    LOG(INFO) << "RenderEngine::AtlasDepth " << "[" << ElapsedMilliseconds(start) << " ms]";
}

// Leaves its result in _depthFBO for Atlas to sample. _atlasProgram must get the same near and
// far, or it would read these depths on another scale.
void RenderEngine::RenderCameraDepth(const Kor::Camera& camera, double near, double far) {
    const auto start = std::chrono::steady_clock::now();
    _context.MakeCurrent();
    _depthFBO.Create(camera.resolution.width, camera.resolution.height);
    _depthFBO._fbo.Bind();
    EnableDepthTestAndCulling();
    KOR_GL_CALL(glViewport(0, 0, camera.resolution.width, camera.resolution.height),
                "glViewport(0, 0, camera.resolution.width, camera.resolution.height)");
    KOR_GL_CALL(glClear(GL_DEPTH_BUFFER_BIT), "glClear(0x00000100)");
    _cameraDepthProgram.Use(camera, near, far);
    _vao.Draw();
    LOG(INFO) << "RenderCameraDepth " << "[" << ElapsedMilliseconds(start) << " ms]";
}

Kor::GL::Texture& RenderEngine::Atlas(const cv::Mat& image, const Kor::Camera& camera) {
    const auto start = std::chrono::steady_clock::now();
    _context.MakeCurrent();

    const RigidTransform worldToCamera = camera.WorldToCamera();
    double minZ = std::numeric_limits<double>::max();
    double maxZ = std::numeric_limits<double>::lowest();
    for (const auto& corner : boundingBoxCorners) {
        const cv::Matx33d& r = worldToCamera.rotation;
        // Camera-space z needs only the third row of the rotation. It is linear in position, so
        // its extremes over the box lie at corners and the range covers every point inside.
        const double z = r(2, 0) * corner[0] + r(2, 1) * corner[1] + r(2, 2) * corner[2] + worldToCamera.translation[2];
        minZ = std::min(minZ, z);
        maxZ = std::max(maxZ, z);
    }
    // Corners from z 500 to 900 give near 499 and far 901. Corners from -50 to 5 give near 10 and
    // far 6, which the test below rejects. If every z is NaN, minZ and maxZ keep their starting
    // values and far > near fails as well.
    const double far = maxZ + 1.0;
    const double near = std::max(minZ - 1.0, 10.0);
    // With the mesh close to or behind the camera the depth range collapses and the depth test
    // would invert; such a camera sees nothing usable and contributes no texel.
    const bool seesMesh = std::isfinite(near) && std::isfinite(far) && far > near;
    if (seesMesh) {
        RenderCameraDepth(camera, near, far);
    } else {
        LOG(WARNING) << "Camera skipped for the texture atlas: the mesh lies outside its depth range.";
    }
    // The upload takes four bytes per pixel, so another type would be misread.
    KOR_ASSERT(image.type() == CV_8UC4);
    // GL reads the rows back to back.
    const cv::Mat pixels = image.isContinuous() ? image : image.clone();

    Kor::GL::Texture photo;
    photo.Create(pixels.cols, pixels.rows, pixels.data, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA, GL_LINEAR, GL_LINEAR,
                 GL_CLAMP_TO_EDGE);
    const cv::Size& size = canonical.size;
    if (_depthBuffer.Get() == 0 || _depthBuffer.Width() != size.width || _depthBuffer.Height() != size.height) {
        _depthBuffer.Create(size.width, size.height, GL_DEPTH_COMPONENT24);
    }
    _atlasFBO.Create(size.width, size.height, _depthBuffer);
    _atlasFBO._fbo.Bind();
    EnableDepthTestAndCulling();
    KOR_GL_CALL(glViewport(0, 0, size.width, size.height), "glViewport(0, 0, size.width, size.height)");
    KOR_GL_CALL(glClearColor(0.0f, 0.0f, 0.0f, 0.0f), "glClearColor(0.0f, 0.0f, 0.0f, 0.0f)");
    // Runs for a skipped camera too, whose atlas then has alpha 0 everywhere, a weight that adds
    // nothing in PyramidEngine::Blend. The scissor test is still off here, so the clear reaches
    // the whole atlas.
    KOR_GL_CALL(glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT), "glClear(0x00004000 | 0x00000100)");
    if (seesMesh) {
        KOR_GL_CALL(glEnable(GL_SCISSOR_TEST), "glEnable(0x0C11)");
        for (const Canonical::View& view : canonical.views) {
            KOR_GL_CALL(glViewport(view.port.x, view.port.y, view.port.width, view.port.height),
                        "glViewport(view.port.x, view.port.y, view.port.width, view.port.height)");
            // The views share one colour and depth target; this confines each to its own
            // rectangle.
            glScissor(view.port.x, view.port.y, view.port.width, view.port.height);
            const cv::Matx44d m = view.projection * Canonical::View::view * view.modelView;
            _atlasProgram.Use(m, camera, near, far, photo, _depthFBO._texture);
            _vao.Draw();
            // A large mesh drawn in several views at once keeps the software rasteriser binning
            // ahead of its threads into many work batches, each of which keeps its binned data
            // until the rasteriser takes it up again. Waiting for each view keeps the batches few.
            KOR_GL_CALL(glFinish(), "glFinish()");
        }
        // Left on, the scissor would clip later passes, including the clear of the next Atlas
        // call.
        KOR_GL_CALL(glDisable(GL_SCISSOR_TEST), "glDisable(0x0C11)");
    }
    photo.Destroy();
    // The log's figure is the work, not only its queueing.
    KOR_GL_CALL(glFinish(), "glFinish()");
    LOG(INFO) << "RenderEngine::Atlas "
              << "[" << ElapsedMilliseconds(start) << " ms]";
    // The texture belongs to the engine and the next Atlas call draws over it, so the caller must
    // use it before then.
    return _atlasFBO._texture;
}

} // namespace Kor::Atlas
