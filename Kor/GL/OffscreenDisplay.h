#pragma once

#include <mutex>
#include <string>

#include <EGL/egl.h>

namespace Kor::GL {

namespace EGL {
// "EGL_BAD_ACCESS" and the like; codes outside the table as signed decimal numbers.
std::string GetErrorString(EGLint code);
} // namespace EGL

// The one EGL display of the process, shared by every hold under this mutex.
extern std::mutex mutex;
extern EGLDisplay display;
extern int displayCount;
extern EGLint majorVersion;
extern EGLint minorVersion;

// A hold on the process's headless EGL display. The display is acquired when the first hold
// joins (the default display, else an EGL device, else Mesa's surfaceless platform) and
// terminated when the last one leaves.
class OffscreenDisplay {
public:
    OffscreenDisplay() = default;
    ~OffscreenDisplay();
    OffscreenDisplay(const OffscreenDisplay&) = delete;
    OffscreenDisplay& operator=(const OffscreenDisplay&) = delete;

    // Joins the shared display once.
    void Initialize();
    // Joins when needed and returns the display.
    EGLDisplay Get();
    // Leaves the shared display once.
    void Terminate();

private:
    EGLDisplay _display = EGL_NO_DISPLAY;
};

} // namespace Kor::GL
