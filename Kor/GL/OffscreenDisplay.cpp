/*
 * Shares one initialized EGL display across the process, counting its holders under a mutex. The
 * first Initialize tries the default display, then the EGL devices, then the Mesa surfaceless
 * platform; later ones join the display found. Get takes a hold on demand, and the last Terminate
 * shuts the display down. A non-null _display marks an object's own hold, so repeated calls count
 * once.
 */
#include "Kor/GL/OffscreenDisplay.h"

#include <EGL/eglext.h>
#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/GL/EGLFunctions.h"
#include "Kor/GL/Error.h"

namespace Kor::GL {

// Guards the shared display, its count and the version numbers. An object's own _display is read
// outside the lock, so one object must not be used by several threads at once.
std::mutex mutex;
EGLDisplay display = EGL_NO_DISPLAY;
int displayCount = 0;
EGLint majorVersion = 0;
EGLint minorVersion = 0;

namespace EGL {

// The table is built on first use. Callers get a reference, so a replaced entry affects later
// calls throughout the process, and no lock protects the change.
Functions& functions() {
    static Functions current;
    return current;
}

std::string GetErrorString(EGLint code) {
    switch (code) {
    case EGL_SUCCESS: return "EGL_SUCCESS";
    case EGL_NOT_INITIALIZED: return "EGL_NOT_INITIALIZED";
    case EGL_BAD_ACCESS: return "EGL_BAD_ACCESS";
    case EGL_BAD_ALLOC: return "EGL_BAD_ALLOCs";
    case EGL_BAD_ATTRIBUTE: return "EGL_BAD_ATTRIBUTE";
    case EGL_BAD_CONFIG: return "EGL_BAD_CONFIG";
    case EGL_BAD_CONTEXT: return "EGL_BAD_CONTEXT";
    case EGL_BAD_CURRENT_SURFACE: return "EGL_BAD_CURRENT_SURFACE";
    case EGL_BAD_DISPLAY: return "EGL_BAD_DISPLAY";
    case EGL_BAD_MATCH: return "EGL_BAD_MATCH";
    case EGL_BAD_NATIVE_PIXMAP: return "EGL_BAD_NATIVE_PIXMAP";
    case EGL_BAD_NATIVE_WINDOW: return "EGL_BAD_NATIVE_WINDOW";
    case EGL_BAD_PARAMETER: return "EGL_BAD_PARAMETER";
    case EGL_BAD_SURFACE: return "EGL_BAD_SURFACE";
    case EGL_CONTEXT_LOST: return "EGL_CONTEXT_LOST";
    default: return std::to_string(code);
    }
}

} // namespace EGL

namespace {

// A missing display counts as a failure without calling EGL. The version numbers are those of the
// candidate that initialized.
bool Initialize(EGLDisplay candidate) {
    return candidate != EGL_NO_DISPLAY &&
        EGL::functions().initialize(candidate, &majorVersion, &minorVersion) == EGL_TRUE;
}

// This is an extension function, so it is looked up at run time; callers must test for null.
PFNEGLGETPLATFORMDISPLAYEXTPROC GetPlatformDisplayFunction() {
    return reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        EGL::functions().getProcAddress("eglGetPlatformDisplayEXT"));
}

EGLDisplay DefaultDisplay() {
    const EGLDisplay candidate = EGL::functions().getDisplay(EGL_DEFAULT_DISPLAY);
    if (Initialize(candidate)) {
        return candidate;
    }
    // Read before any other EGL call can replace the code.
    const std::string error = EGL::GetErrorString(EGL::functions().getError());
    LOG(WARNING) << "Cannot initialize the default EGL display (" << error << "); " << "trying the EGL devices.";
    return EGL_NO_DISPLAY;
}

EGLDisplay DeviceDisplay() {
    const auto getPlatformDisplay = GetPlatformDisplayFunction();
    const auto queryDevices =
        reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(EGL::functions().getProcAddress("eglQueryDevicesEXT"));
    // Missing extensions are not an error here: returning no display lets AcquireDisplay go on to
    // the next platform.
    if (getPlatformDisplay == nullptr || queryDevices == nullptr) {
        return EGL_NO_DISPLAY;
    }
    constexpr EGLint maximumDevices = 16;
    EGLDeviceEXT devices[maximumDevices];
    EGLint count = 0;
    // EGL fills in at most 16 devices and sets count to the number written, so the loop stays
    // within the array.
    if (queryDevices(maximumDevices, devices, &count) != EGL_TRUE) {
        return EGL_NO_DISPLAY;
    }
    // The first device that initializes wins; those that fail are passed over.
    for (EGLint i = 0; i < count; ++i) {
        const EGLDisplay candidate = getPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr);
        if (Initialize(candidate)) {
            LOG(INFO) << "EGL initialized on device " << i << " of " << count << ".";
            return candidate;
        }
    }
    return EGL_NO_DISPLAY;
}

// The last resort, so it throws where the earlier attempts return no display. A missing lookup
// function ends in the same error.
EGLDisplay SurfacelessDisplay() {
    const auto getPlatformDisplay = GetPlatformDisplayFunction();
    const EGLDisplay candidate = getPlatformDisplay == nullptr
        ? EGL_NO_DISPLAY
        : getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (!Initialize(candidate)) {
        KOR_THROW("Cannot initialize an EGL display on any platform.");
    }
    LOG(INFO) << "EGL initialized on the Mesa surfaceless platform.";
    return candidate;
}

// Whichever attempt succeeds, the display returned is already initialized.
EGLDisplay AcquireDisplay() {
    EGLDisplay acquired = DefaultDisplay();
    if (acquired == EGL_NO_DISPLAY) {
        acquired = DeviceDisplay();
    }
    if (acquired == EGL_NO_DISPLAY) {
        acquired = SurfacelessDisplay();
    }
    return acquired;
}

} // namespace

OffscreenDisplay::~OffscreenDisplay() {
    try {
        Terminate();
    } catch (const std::exception& error) {
        LogReleaseError(error, "Cannot release the EGL display");
    }
}

void OffscreenDisplay::Initialize() {
    if (_display != EGL_NO_DISPLAY) {
        return;
    }
    // Held during the whole acquisition, so a second thread waits and then joins the display
    // instead of initializing another.
    std::lock_guard<std::mutex> lock(mutex);
    if (display == EGL_NO_DISPLAY) {
        display = AcquireDisplay();
    }
    // Counted only once joined, so a failed acquisition leaves no hold behind that would keep
    // the display from ever being terminated.
    ++displayCount;
    _display = display;
}

EGLDisplay OffscreenDisplay::Get() {
    Initialize();
    return _display;
}

void OffscreenDisplay::Terminate() {
    if (_display == EGL_NO_DISPLAY) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        --displayCount;
        // eglTerminate ends the display for all its users, so only the last holder may call it.
        // With two holders, the first call just lowers the count to 1.
        if (displayCount == 0 && display != EGL_NO_DISPLAY) {
            if (EGL::functions().terminate(display) != EGL_TRUE) {
                const std::string name = EGL::GetErrorString(EGL::functions().getError());
                // This object's hold is already counted off, so it is cleared before the throw;
                // otherwise the destructor would count it off again.
                _display = EGL_NO_DISPLAY;
                KOR_THROW("eglTerminate(display) generated error: " + name);
            }
            // Cleared so that a later Initialize acquires a display afresh.
            display = EGL_NO_DISPLAY;
        }
    }
    _display = EGL_NO_DISPLAY;
}

} // namespace Kor::GL
