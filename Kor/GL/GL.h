#pragma once

// The desktop OpenGL API with every entry point of the core profile declared; libOpenGL exports
// them, so no loader is needed.
#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/gl.h>
#include <GL/glext.h>
