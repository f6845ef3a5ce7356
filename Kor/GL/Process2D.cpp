/*
 * Draws a textured quad over the whole viewport. The corners sit in one buffer whose layout is
 * recorded in a vertex array, so a draw only has to bind that array. Draw creates both on first
 * use, so calling Create beforehand is optional.
 */
#include "Kor/GL/Process2D.h"

#include <cstdint>

#include "Kor/GL/Error.h"

namespace Kor::GL::Process2D {

void VertexArrayObject::Create() {
    static const float vertexData[] = {
        -1.0f, 1.0f, 0.0f, 1.0f,
        -1.0f, -1.0f, 0.0f, 0.0f,
        1.0f, 1.0f, 1.0f, 1.0f,
        1.0f, -1.0f, 1.0f, 0.0f,
    };
    // A vertex is x, y, u, v: 16 bytes, with u at byte 8.
    const GLsizei stride = 4 * sizeof(float);
    const std::uintptr_t vertexOffset = 0;
    const std::uintptr_t textureOffset = 2 * sizeof(float);
    // The vertex array must be bound first: the attribute calls below are recorded in it, and each
    // captures the buffer then bound to GL_ARRAY_BUFFER.
    _vertexArray.Create();
    _buffer.Create(GL_ARRAY_BUFFER, sizeof vertexData, vertexData, GL_STATIC_DRAW);
    KOR_GL_CALL(glEnableVertexAttribArray(0), "glEnableVertexAttribArray(0)");
    KOR_GL_CALL(glEnableVertexAttribArray(1), "glEnableVertexAttribArray(1)");
    KOR_GL_CALL(glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, stride, (const void*)vertexOffset),
                "glVertexAttribPointer(0, 2, 0x1406, 0, stride, (const void*)vertexOffset)");
    KOR_GL_CALL(glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, stride, (const void*)textureOffset),
                "glVertexAttribPointer(1, 2, 0x1406, 0, stride, (const void*)textureOffset)");
}

void VertexArrayObject::Draw() {
    if (_vertexArray.Get() == 0) {
        Create();
    }
    _vertexArray.Bind();
    KOR_GL_CALL(glDrawArrays(GL_TRIANGLE_STRIP, 0, 4), "glDrawArrays(0x0005, 0, 4)");
    _vertexArray.Unbind();
}

void VertexArrayObject::Destroy() {
    _buffer.Destroy();
    _vertexArray.Destroy();
}

} // namespace Kor::GL::Process2D
