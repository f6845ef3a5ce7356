// Linked into every test binary and test program of a sanitizer build only.
//
// Mesa loads its GL driver when an EGL display starts and unloads it when the last one ends.
// What the driver keeps for the process's life is then reported by the leak checker at exit from
// a module that is no longer there, with no name that a suppression could match: so every
// driver this process loads stays loaded until it ends, and the suppressions reach it by its name.

#include <cstring>

#include <dlfcn.h>

namespace {

bool IsGLDriver(const char* file) {
    constexpr char suffix[] = "_dri.so";
    const std::size_t length = file == nullptr ? 0 : std::strlen(file);
    return length >= sizeof suffix - 1 && std::strcmp(file + length - (sizeof suffix - 1), suffix) == 0;
}

} // namespace

extern "C" void* dlopen(const char* file, int mode) {
    static const auto next = reinterpret_cast<void* (*)(const char*, int)>(dlsym(RTLD_NEXT, "dlopen"));
    return next(file, IsGLDriver(file) ? mode | RTLD_NODELETE : mode);
}
