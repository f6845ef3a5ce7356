/*
 * Drives the GL depth renderer through a failure at each of its error checks in turn. The
 * glGetError defined here counts checks while armed and replaces one result; the test moves that
 * failure along by one check per run until a run ends without reaching it. The messages thrown on
 * the way are collected and afterwards searched for the texts of the expected GL calls.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "Kor/Core/Camera.h"
#include "Kor/Core/Exception.h"
#include "Kor/GL/GL.h"
#include "Kor/GL/OffscreenContext.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Measure/DepthMap.h"
#include "Support/LogCapture.h"

namespace {

// While armed, the error check numbered failAt (counted from 0) reports GL_INVALID_OPERATION.
std::atomic<bool> armed{false};
std::atomic<std::int64_t> checks{0};
std::atomic<std::int64_t> failAt{-1};

} // namespace

// The library's every GL error check comes here first: this test binary's definition takes
// precedence over the GL library's.
extern "C" GLenum glGetError() {
    static const auto next = reinterpret_cast<GLenum (*)()>(dlsym(RTLD_NEXT, "glGetError"));
    // The real call comes first even when its result is replaced, so GL's own error flag is still
    // read and cleared.
    const GLenum error = next();
    // checks++ runs only while armed and yields the old value, so failAt 0 hits the first check.
    // Counting goes on past the hit, so later checks in the same run report GL's true state.
    if (armed && checks++ == failAt) {
        return GL_INVALID_OPERATION;
    }
    return error;
}

namespace {

TEST(DepthMapOnGL, EveryFailingCallReachesTheCallerUnderItsOwnTextAndReleasesTheContext) {
    Kor::Camera camera;
    camera.resolution = {8, 6};
    camera.focalLength = {8, 8};
    camera.principalPoint = {4, 3};
    Kor::Geometry::Mesh mesh;
    mesh.vertices_ = {{-1000, -1000, 500}, {-1000, 1000, 500}, {1000, 0, 500}};
    mesh.triangles_ = {{0, 1, 2}};

    std::vector<std::string> messages;
    Kor::Testing::LogCapture log;
    for (std::int64_t check = 0;; ++check) {
        checks = 0;
        failAt = check;
        armed = true;
        try {
            Kor::Measure::DepthMap(camera, mesh, true);
        } catch (const Kor::Exception& error) {
            messages.push_back(error.Message());
        }
        armed = false;
        EXPECT_EQ(Kor::GL::contextCount, 0) << "after a failure at check " << check;
        // A run that reached the failure has counted at least check + 1. If an undisturbed run
        // makes 20 checks, failures go in at 0 to 19 and pass 20 ends the loop.
        if (checks <= check) {
            break;
        }
    }
    const char* const ownCalls[] = {
        "glFramebufferTexture2D(0x8D40, 0x8CE0, 0x0DE1, _texture.Get(), 0)",
        "glFramebufferRenderbuffer(0x8D40, 0x8D00, 0x8D41, _depth.Get())",
        "glDrawBuffers(1, drawBuffers)",
        "glEnableVertexAttribArray(0)",
        "glVertexAttribPointer(0, 3, 0x1406, 0, 0, 0)",
        "glDrawElements(0x0004, _count, 0x1405, static_cast<void*>(0))",
        "glEnable(0x0B71)",
        "glDepthFunc(0x0201)",
        "glEnable(0x0B44)",
        "glCullFace(0x0405)",
        "glViewport(0, 0, _renderTexture.Width(), _renderTexture.Height())",
        "glClearColor(0.0f, 0.0f, 0.0f, 0.0f)",
        "glClear(0x00004000 | 0x00000100)",
        // Through the GPU layer's wrappers: the read-back and the matrix upload.
        "glGetTexImage(0x0DE1, 0, format, type, data)",
    };
    // Whole messages are compared, so the texts above must match the reported ones down to
    // argument names such as _count.
    for (const char* call : ownCalls) {
        const std::string expected = std::string(call) + " generated error: GL_INVALID_OPERATION";
        EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end()) << expected;
    }
    // A failed release cannot reach a caller who already has the result; it is logged.
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Cannot release"));

    const cv::Mat depth = Kor::Measure::DepthMap(camera, mesh, true);
    EXPECT_FLOAT_EQ(depth.at<float>(3, 4), 500) << "the renderer works again once GL does";
}

} // namespace
