/*
 * Gives each thread one surfaceless EGL context and counts the OffscreenContexts that hold it. The
 * first Create on a thread makes the context and later ones join it; MakeCurrent creates on
 * demand, checks the thread and binds. The last Destroy on the thread destroys the context. The
 * count is thread-local, so a Destroy on another thread would change that thread's count instead.
 */
#include "Kor/GL/OffscreenContext.h"

#include "Kor/Core/Exception.h"
#include "Kor/GL/EGLFunctions.h"
#include "Kor/GL/Error.h"

namespace Kor::GL {

thread_local EGLContext context = EGL_NO_CONTEXT;
thread_local int contextCount = 0;

namespace {

[[noreturn]] void ThrowEGLError(const char* callText, const char* file, int line) {
    // eglGetError resets the code it returns, so it is read just once.
    const std::string error = EGL::GetErrorString(EGL::functions().getError());
    throw Exception(std::string(callText) + " generated error: " + error, file, line);
}

#define KOR_THROW_EGL(callText) ThrowEGLError(callText, __FILE__, __LINE__)

EGLContext MakeThreadContext(OffscreenDisplay& display) {
    // EGL keeps the bound API per thread and starts with OpenGL ES, so desktop OpenGL must be
    // chosen before the context is created.
    if (EGL::functions().bindAPI(EGL_OPENGL_API) != EGL_TRUE) {
        KOR_THROW_EGL("eglBindAPI(0x30A2)");
    }
    // The surface type defaults to windows, which a headless display may not offer; 0 drops that
    // demand. The sizes are minimums, not exact depths.
    const EGLint configAttribs[] = {
        EGL_SURFACE_TYPE, 0,
        EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
        EGL_RED_SIZE, 8,
        EGL_GREEN_SIZE, 8,
        EGL_BLUE_SIZE, 8,
        EGL_DEPTH_SIZE, 8,
        EGL_NONE,
    };
    EGLConfig config = nullptr;
    EGLint configCount = 0;
    if (EGL::functions().chooseConfig(display.Get(), configAttribs, &config, 1, &configCount) != EGL_TRUE) {
        KOR_THROW_EGL("eglChooseConfig(display, configAttribs, &config, 1, &configCount)");
    }
    // eglChooseConfig also succeeds when nothing matches, so the count needs its own check.
    if (configCount <= 0) {
        KOR_THROW("Cannot find a valid EGL configuration.");
    }
    const EGLContext created = EGL::functions().createContext(display.Get(), config, EGL_NO_CONTEXT, nullptr);
    if (created == EGL_NO_CONTEXT) {
        const EGLint code = EGL::functions().getError();
        if (code != EGL_SUCCESS) {
            KOR_THROW("eglCreateContext generated error: " + EGL::GetErrorString(code));
        }
        // Without a context every later GL call would do nothing and report no error.
        KOR_THROW("eglCreateContext returned no context and reported no error.");
    }
    return created;
}

EGLContext CreateContext(OffscreenDisplay& display) {
    if (context == EGL_NO_CONTEXT) {
        context = MakeThreadContext(display);
    }
    // Counted only once the context exists, so a failure leaves no hold that would keep the
    // thread's context alive.
    ++contextCount;
    return context;
}

void DestroyContext(OffscreenDisplay& display) {
    --contextCount;
    // With two holders, the first release leaves the count at 1 and the context alive.
    if (contextCount != 0 || context == EGL_NO_CONTEXT) {
        return;
    }
    if (EGL::functions().destroyContext(display.Get(), context) != EGL_TRUE) {
        KOR_THROW_EGL("eglDestroyContext(display.Get(), context)");
    }
    context = EGL_NO_CONTEXT;
}

} // namespace

// The display member is destroyed after this body, so the context goes while its display is still
// held.
OffscreenContext::~OffscreenContext() {
    try {
        Destroy();
    } catch (const std::exception& error) {
        LogReleaseError(error, "Cannot release the offscreen GL context");
    }
}

void OffscreenContext::Create() {
    // Repeated calls keep a single hold, matching the single release in Destroy.
    if (_context != EGL_NO_CONTEXT) {
        return;
    }
    _context = CreateContext(_display);
    _owner = std::this_thread::get_id();
}

void OffscreenContext::MakeCurrent() {
    // An object not yet created becomes the calling thread's own here, so the check below only
    // refuses one created elsewhere.
    Create();
    if (std::this_thread::get_id() != _owner) {
        KOR_THROW("Cannot make offscreen GL context current.  It was created in a different thread than the "
                  "thread calling MakeCurrent().");
    }
    // No surface is bound, so drawing needs a framebuffer object as its target.
    if (EGL::functions().makeCurrent(_display.Get(), EGL_NO_SURFACE, EGL_NO_SURFACE, _context) != EGL_TRUE) {
        KOR_THROW_EGL("eglMakeCurrent(_display.Get(), (static_cast<EGLSurface>(0)), (static_cast<EGLSurface>(0)), "
                      "_context)");
    }
}

void OffscreenContext::Destroy() {
    if (_context == EGL_NO_CONTEXT) {
        return;
    }
    // Forgotten before the release can throw, so a failure is not counted twice.
    _context = EGL_NO_CONTEXT;
    _owner = std::thread::id();
    DestroyContext(_display);
}

} // namespace Kor::GL
