/*
 * Exercises how an offscreen GL context is acquired, shared and released, by making contexts
 * current and then reading the counters and handles in Kor::GL. Making a context current takes a
 * hold on the EGL display and on the thread's EGL context, and the last release resets both
 * handles. The fallback test reads the log and needs the display not yet acquired, so a test here
 * must drop its holds before it ends. One test starts the test binary again as a child process,
 * because the platform choice is fixed for the life of a process.
 */
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/System.h"
#include "Kor/GL/GL.h"
#include "Kor/GL/OffscreenContext.h"
#include "Support/LogCapture.h"

namespace {

using Kor::GL::OffscreenContext;
using Kor::Testing::LogCapture;

// Ends at the open parenthesis because the text that follows it varies; the fallback test matches
// the closing part separately.
const char* const defaultDisplayWarning = "Cannot initialize the default EGL display (";

// glGetString returns null on an error, and building a std::string from null is undefined, so null
// becomes an empty string that the callers' checks report as a failure.
std::string GLString(GLenum name) {
    const auto* text = glGetString(name);
    return text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
}

TEST(OffscreenContext, FallsBackToTheEGLDeviceWhenTheDefaultDisplayFails) {
    // The display is initialised for the first hold only. With a hold left over from elsewhere,
    // MakeCurrent would log nothing and the test would prove nothing.
    ASSERT_EQ(Kor::GL::displayCount, 0) << "another hold keeps the display acquired";
    LogCapture log;
    OffscreenContext context;
    context.MakeCurrent();
    EXPECT_FALSE(GLString(GL_VERSION).empty());
    EXPECT_EQ(GLString(GL_VERSION).find("OpenGL ES"), std::string::npos) << "the context must be desktop OpenGL";
    if (!log.Contains(google::GLOG_WARNING, defaultDisplayWarning)) {
        GTEST_SKIP() << "The default EGL display initialises on this machine.";
    }
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "); trying the EGL devices."));
    // Holds on a machine that lists exactly one EGL device and can initialise it.
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "EGL initialized on device 0 of 1."));
}

// With the surfaceless platform selected the default display initialises and nothing is
// logged. The platform is read once per process, so the test runs itself again in a child.
TEST(OffscreenContext, UsesTheDefaultDisplayWhenItInitialises) {
    // The variable marks the child. Without this branch and its return, each child would start
    // another one.
    if (std::getenv("KOR_GL_DEFAULT_DISPLAY_CHILD") != nullptr) {
        LogCapture log;
        OffscreenContext context;
        context.MakeCurrent();
        EXPECT_FALSE(GLString(GL_VERSION).empty());
        EXPECT_FALSE(log.Contains(google::GLOG_WARNING, defaultDisplayWarning));
        EXPECT_FALSE(log.Contains(google::GLOG_INFO, "EGL initialized on"));
        return;
    }
    // The link is resolved here because env runs the command: inside that process /proc/self/exe
    // would name env, not this test binary.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const Kor::CommandResult child = Kor::RunCommand({"env", "EGL_PLATFORM=surfaceless",
        "KOR_GL_DEFAULT_DISPLAY_CHILD=1", self, "--gtest_filter=OffscreenContext.UsesTheDefaultDisplayWhenItInitialises"});
    EXPECT_EQ(child.exitStatus, 0) << child.output;
    // The exit status alone is not enough, since a filter that matches no test can also end with
    // 0. Renaming the test means changing the filter string above too.
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

TEST(OffscreenContext, ContextsOfOneThreadShareOneEGLContext) {
    // Held by pointer so that it can be destroyed before the second context, which must keep the
    // shared EGL context alive.
    auto first = std::make_unique<OffscreenContext>();
    OffscreenContext second;
    first->MakeCurrent();
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    second.MakeCurrent();
    EXPECT_EQ(Kor::GL::contextCount, 2);
    EXPECT_EQ(eglGetCurrentContext(), Kor::GL::context);
    EXPECT_TRUE(glIsTexture(texture)) << "objects of one context must be visible in the other";

    first.reset();
    EXPECT_EQ(Kor::GL::contextCount, 1);
    EXPECT_NE(Kor::GL::context, EGL_NO_CONTEXT);
    second.MakeCurrent();
    EXPECT_TRUE(glIsTexture(texture));
    glDeleteTextures(1, &texture);

    // Destroy is called by hand so that the counters can be read while the test is still running.
    second.Destroy();
    EXPECT_EQ(Kor::GL::contextCount, 0);
    EXPECT_EQ(Kor::GL::context, EGL_NO_CONTEXT);
}

TEST(OffscreenContext, MakesNoEGLCallUntilMadeCurrent) {
    { OffscreenContext unused; }
    // Destroying a context that was never made current must not lower the counters below zero
    // either.
    EXPECT_EQ(Kor::GL::displayCount, 0);
    EXPECT_EQ(Kor::GL::display, EGL_NO_DISPLAY);
    EXPECT_EQ(Kor::GL::contextCount, 0);
}

TEST(OffscreenContext, ReleasesTheDisplayWithTheLastHold) {
    {
        OffscreenContext context;
        context.MakeCurrent();
        EXPECT_EQ(Kor::GL::displayCount, 1);
        EXPECT_NE(Kor::GL::display, EGL_NO_DISPLAY);
    }
    EXPECT_EQ(Kor::GL::displayCount, 0);
    EXPECT_EQ(Kor::GL::display, EGL_NO_DISPLAY);
    // A later context acquires the display again.
    OffscreenContext again;
    again.MakeCurrent();
    EXPECT_FALSE(GLString(GL_RENDERER).empty());
}

TEST(OffscreenContext, RefusesToBeMadeCurrentOnAnotherThread) {
    OffscreenContext context;
    context.MakeCurrent();
    std::string message;
    // The exception is caught inside the thread, since one that leaves a thread function ends the
    // process. The message is read after join, so the two threads never touch it at once.
    std::thread other([&] {
        try {
            context.MakeCurrent();
        } catch (const Kor::Exception& error) {
            message = error.Message();
        }
    });
    other.join();
    EXPECT_EQ(message, "Cannot make offscreen GL context current.  It was created in a different thread than the "
                       "thread calling MakeCurrent().");
    // The refused call must leave the context usable on the thread that owns it.
    EXPECT_NO_THROW(context.MakeCurrent());
    EXPECT_FALSE(GLString(GL_VERSION).empty());
}

TEST(OffscreenContext, ThreadsGetContextsOfTheirOwn) {
    OffscreenContext mine;
    mine.MakeCurrent();
    // Only the handle value outlives the other thread's context. The comparison is meaningful
    // because this thread's context stays alive throughout, so its handle cannot be reused.
    EGLContext theirs = EGL_NO_CONTEXT;
    std::thread other([&] {
        OffscreenContext context;
        context.MakeCurrent();
        theirs = Kor::GL::context;
    });
    other.join();
    EXPECT_NE(theirs, EGL_NO_CONTEXT);
    EXPECT_NE(theirs, Kor::GL::context);
}

TEST(EGLErrorNames, NameKnownCodesAndNumberTheRest) {
    // Codes without a name come out in decimal: 0x3010 is 12304, and a negative code keeps its
    // sign.
    const std::pair<EGLint, const char*> cases[] = {
        {0x3000, "EGL_SUCCESS"}, {0x3001, "EGL_NOT_INITIALIZED"}, {0x3003, "EGL_BAD_ALLOCs"},
        {0x3008, "EGL_BAD_DISPLAY"}, {0x300E, "EGL_CONTEXT_LOST"}, {0x3010, "12304"}, {-1, "-1"},
    };
    for (const auto& [code, name] : cases) {
        EXPECT_EQ(Kor::GL::EGL::GetErrorString(code), name) << code;
    }
}

} // namespace
