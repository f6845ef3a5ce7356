#pragma once

#include <thread>

#include <EGL/egl.h>

#include "Kor/GL/OffscreenDisplay.h"

namespace Kor::GL {

// The calling thread's desktop OpenGL context, shared by all its OffscreenContexts.
extern thread_local EGLContext context;
extern thread_local int contextCount;

// A headless GL context for one thread. It makes (or joins) the thread's EGL context on its
// first MakeCurrent, so GL objects pass freely between the OffscreenContexts of one thread and
// never between threads. Create, use and destroy it on one thread, releasing its GL objects
// first.
class OffscreenContext {
public:
    OffscreenContext() = default;
    ~OffscreenContext();
    OffscreenContext(const OffscreenContext&) = delete;
    OffscreenContext& operator=(const OffscreenContext&) = delete;

    void Create();
    // Refuses a thread other than the one that created the context.
    void MakeCurrent();
    void Destroy();

private:
    OffscreenDisplay _display;
    EGLContext _context = EGL_NO_CONTEXT;
    std::thread::id _owner;
};

} // namespace Kor::GL
