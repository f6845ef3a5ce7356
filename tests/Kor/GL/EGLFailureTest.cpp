/*
 * Swaps single entries in the process-wide table of EGL functions and checks how OffscreenContext
 * reports and survives a failing driver. Each test replaces the calls it needs, makes a context
 * current and compares the exception or log text and, in some tests, the global counts and
 * handles. Entries left alone still reach the real EGL, so tests that expect success need a
 * working driver.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "Kor/Core/Exception.h"
#include "Kor/GL/EGLFunctions.h"
#include "Kor/GL/GL.h"
#include "Kor/GL/OffscreenContext.h"
#include "Support/LogCapture.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::GL::OffscreenContext;
using Kor::Testing::ThrownMessage;

// Plays a failing driver for the length of a test; the real EGL afterwards.
class EGLFailure : public ::testing::Test {
protected:
    // Runs after the locals of the test body are gone, so the destructor of a context still meets
    // any replaced function that the test did not put back itself.
    void TearDown() override { Kor::GL::EGL::functions() = real; }

    // A copy taken before the test changes anything, while egl below refers to the live table.
    const Kor::GL::EGL::Functions real = Kor::GL::EGL::functions();
    Kor::GL::EGL::Functions& egl = Kor::GL::EGL::functions();
};

// What the replaced eglGetError reports.
EGLint reportedError = EGL_SUCCESS;

TEST_F(EGLFailure, AContextThatIsNotMadeIsAFailure) {
    egl.createContext = [](EGLDisplay, EGLConfig, EGLContext, const EGLint*) { return EGL_NO_CONTEXT; };
    // No context and no error either: the missing handle alone must count as a failure, with its
    // own message.
    egl.getError = [] { return EGLint(EGL_SUCCESS); };
    OffscreenContext context;
    EXPECT_EQ(ThrownMessage([&] { context.MakeCurrent(); }),
              "eglCreateContext returned no context and reported no error.");
    EXPECT_EQ(Kor::GL::contextCount, 0) << "a failed creation holds no count";

    egl.getError = [] { return EGLint(EGL_BAD_ALLOC); };
    EXPECT_EQ(ThrownMessage([&] { context.MakeCurrent(); }), "eglCreateContext generated error: EGL_BAD_ALLOCs");

    // Put back in mid-test so that the same object can try again with the real driver.
    Kor::GL::EGL::functions() = real;
    EXPECT_NO_THROW(context.MakeCurrent()) << "the same object works once the driver does";
    EXPECT_NE(glGetString(GL_VERSION), nullptr);
    EXPECT_EQ(Kor::GL::contextCount, 1);
}

TEST_F(EGLFailure, NoDisplayOnAnyPlatform) {
    egl.getDisplay = [](EGLNativeDisplayType) { return EGL_NO_DISPLAY; };
    // Without any extension function, the platform-specific displays are out of reach as well as
    // the default one.
    egl.getProcAddress = [](const char*) { return static_cast<__eglMustCastToProperFunctionPointerType>(nullptr); };
    OffscreenContext context;
    EXPECT_EQ(ThrownMessage([&] { context.MakeCurrent(); }), "Cannot initialize an EGL display on any platform.");
    EXPECT_EQ(Kor::GL::displayCount, 0) << "a failed acquisition holds no count";
    EXPECT_EQ(Kor::GL::display, EGL_NO_DISPLAY);
}

TEST_F(EGLFailure, FallsBackToTheSurfacelessPlatformWithoutDevices) {
    egl.getDisplay = [](EGLNativeDisplayType) { return EGL_NO_DISPLAY; };
    egl.getProcAddress = [](const char* name) {
        // Hides the device query alone; other names are still looked up, so the surfaceless
        // platform stays reachable.
        return std::strcmp(name, "eglQueryDevicesEXT") == 0 ? nullptr : eglGetProcAddress(name);
    };
    Kor::Testing::LogCapture log;
    OffscreenContext context;
    context.MakeCurrent();
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "EGL initialized on the Mesa surfaceless platform."));
    EXPECT_NE(glGetString(GL_VERSION), nullptr);
}

TEST_F(EGLFailure, FailedCallsNameTheCallAndTheError) {
    egl.getError = [] { return reportedError; };
    reportedError = EGL_BAD_MATCH;
    {
        egl.makeCurrent = [](EGLDisplay, EGLSurface, EGLSurface, EGLContext) { return EGLBoolean(EGL_FALSE); };
        OffscreenContext context;
        // The text of the call is part of the message, with EGL_NO_SURFACE already expanded, so
        // renaming a variable in that call changes what is expected here.
        EXPECT_EQ(ThrownMessage([&] { context.MakeCurrent(); }),
                  "eglMakeCurrent(_display.Get(), (static_cast<EGLSurface>(0)), (static_cast<EGLSurface>(0)), "
                  "_context) generated error: EGL_BAD_MATCH");
        // Restored while the context is still in scope, so its release uses the real function.
        egl.makeCurrent = real.makeCurrent;
    }
    egl.bindAPI = [](EGLenum) { return EGLBoolean(EGL_FALSE); };
    OffscreenContext context;
    // 0x30A2 is the value of EGL_OPENGL_API, expanded in the same way.
    EXPECT_EQ(ThrownMessage([&] { context.MakeCurrent(); }), "eglBindAPI(0x30A2) generated error: EGL_BAD_MATCH");
    egl.bindAPI = real.bindAPI;
    // The call succeeds but finds nothing, so there is no EGL error to name and the message is a
    // different one.
    egl.chooseConfig = [](EGLDisplay, const EGLint*, EGLConfig*, EGLint, EGLint* count) {
        *count = 0;
        return EGLBoolean(EGL_TRUE);
    };
    EXPECT_EQ(ThrownMessage([&] { context.MakeCurrent(); }), "Cannot find a valid EGL configuration.");
}

// Releases run in destructors: a failure there is logged, never thrown.
TEST_F(EGLFailure, DestructorsLogFailedReleases) {
    Kor::Testing::LogCapture log;
    egl.getError = [] { return EGLint(EGL_BAD_CONTEXT); };
    {
        OffscreenContext context;
        context.MakeCurrent();
        // Replaced only after the context is current, so the destructors have a real context and
        // display to release.
        egl.destroyContext = [](EGLDisplay, EGLContext) { return EGLBoolean(EGL_FALSE); };
        egl.terminate = [](EGLDisplay) { return EGLBoolean(EGL_FALSE); };
    }
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR,
                             "eglDestroyContext(display.Get(), context) generated error: EGL_BAD_CONTEXT"));
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "eglTerminate(display) generated error: EGL_BAD_CONTEXT"));

    // Both stay recorded; release them for real so later tests of this process start clean.
    EXPECT_NE(Kor::GL::context, EGL_NO_CONTEXT);
    EXPECT_NE(Kor::GL::display, EGL_NO_DISPLAY);
    // Calls EGL directly because the table still holds the failing functions. The context is
    // detached first, since EGL puts off destroying one that is current; the display goes last,
    // and the handles are then cleared by hand.
    eglMakeCurrent(Kor::GL::display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(Kor::GL::display, Kor::GL::context);
    eglTerminate(Kor::GL::display);
    Kor::GL::context = EGL_NO_CONTEXT;
    Kor::GL::display = EGL_NO_DISPLAY;
}

} // namespace
