#pragma once

#include "Kor/GL/VertexArrayObject.h"
#include "Kor/GL/VertexBufferObject.h"

namespace Kor::GL::Process2D {

// A full-screen quad for 2D image passes: attribute 0 is the position (x, y), attribute 1 the
// texture coordinate (u, v); texture row 0 covers the bottom of the viewport.
class VertexArrayObject {
public:
    void Create();
    // Creates the quad on first use, then draws it as one triangle strip.
    void Draw();
    void Destroy();
    GLuint Get() const { return _vertexArray.Get(); }

private:
    Kor::GL::VertexArrayObject _vertexArray;
    VertexBufferObject _buffer;
};

} // namespace Kor::GL::Process2D
