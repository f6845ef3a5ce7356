#pragma once

#include <EGL/egl.h>

namespace Kor::GL::EGL {

// The EGL entry points that the offscreen display and context call. They can be replaced, so
// that tests can play drivers that fail in ways a working machine never shows.
struct Functions {
    decltype(&eglGetDisplay) getDisplay = eglGetDisplay;
    decltype(&eglInitialize) initialize = eglInitialize;
    decltype(&eglTerminate) terminate = eglTerminate;
    decltype(&eglGetError) getError = eglGetError;
    decltype(&eglGetProcAddress) getProcAddress = eglGetProcAddress;
    decltype(&eglBindAPI) bindAPI = eglBindAPI;
    decltype(&eglChooseConfig) chooseConfig = eglChooseConfig;
    decltype(&eglCreateContext) createContext = eglCreateContext;
    decltype(&eglDestroyContext) destroyContext = eglDestroyContext;
    decltype(&eglMakeCurrent) makeCurrent = eglMakeCurrent;
};

// The functions in use; the real EGL unless replaced.
Functions& functions();

} // namespace Kor::GL::EGL
