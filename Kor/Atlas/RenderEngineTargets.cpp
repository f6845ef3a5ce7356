// The render targets and mesh buffers of the atlas render engine.
#include "Kor/Atlas/RenderEngine.h"
#include "Kor/Atlas/Passes.h"
#include "Kor/GL/Error.h"

namespace Kor::Atlas {

// A target of the right size is kept with its texture, and the framebuffer binding is then left as
// it was. Any other size replaces both objects.
void RenderEngine::DepthFBO::Create(int width, int height) {
    if (_texture.Get() != 0 && _texture.Width() == width && _texture.Height() == height) {
        return;
    }
    Destroy();
    _fbo.Create();
    // The null pointer allocates storage without filling it. Linear filtering blends neighbouring
    // depths, so lookups at an outline can fall between front and back surface.
    _texture.Create(width, height, nullptr, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, GL_DEPTH_COMPONENT16,
                    GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_BORDER);
    KOR_GL_CALL(glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, _texture.Get(), 0),
                "glFramebufferTexture2D(0x8D40, 0x8D00, 0x0DE1, _texture.Get(), 0)");
    // There is no colour attachment, so drawing and reading colour are switched off; desktop GL
    // may otherwise report the framebuffer as incomplete.
    glDrawBuffer(GL_NONE);
    glReadBuffer(GL_NONE);
    CheckFramebufferComplete();
}

void RenderEngine::DepthFBO::Destroy() {
    _fbo.Destroy();
    _texture.Destroy();
}

void RenderEngine::AtlasFBO::Create(int width, int height, const Kor::GL::RenderBuffer& depth) {
    if (_texture.Get() != 0 && _texture.Width() == width && _texture.Height() == height) {
        _fbo.Bind();
        KOR_GL_CALL(glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _texture.Get(), 0),
                    "glFramebufferTexture2D(0x8D40, 0x8CE0, 0x0DE1, _texture.Get(), 0)");
        // The depth buffer is made anew for every photo; attaching the current one keeps the
        // target from relying on a deleted buffer's storage.
        KOR_GL_CALL(glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth.Get()),
                    "glFramebufferRenderbuffer(0x8D40, 0x8D00, 0x8D41, depth.Get())");
        _fbo.Unbind();
        return;
    }
    Destroy();
    // Float channels hold the squared cosine in alpha without rounding it to 8 bits. Format and
    // type describe source data, of which there is none here.
    _texture.Create(width, height, nullptr, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA32F, GL_LINEAR, GL_LINEAR,
                    GL_CLAMP_TO_EDGE);
    _fbo.Create();
    KOR_GL_CALL(glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _texture.Get(), 0),
                "glFramebufferTexture2D(0x8D40, 0x8CE0, 0x0DE1, _texture.Get(), 0)");
    KOR_GL_CALL(glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth.Get()),
                "glFramebufferRenderbuffer(0x8D40, 0x8D00, 0x8D41, depth.Get())");
    const GLenum drawBuffers[] = {GL_COLOR_ATTACHMENT0};
    KOR_GL_CALL(glDrawBuffers(1, drawBuffers), "glDrawBuffers(1, drawBuffers)");
    CheckFramebufferComplete();
    _fbo.Unbind();
}

void RenderEngine::AtlasFBO::Destroy() {
    _fbo.Destroy();
    _texture.Destroy();
}

// The vertex array comes first because it records the attribute pointers and the index buffer made
// after it. Each attribute pointer refers to the array buffer bound at the time of the call, so
// the positions must be set up before the normals buffer takes over that binding.
void RenderEngine::VAO::Create(const void* positions, const void* normals, unsigned long vertexCount,
                               const void* triangles, unsigned long triangleCount) {
    Destroy();
    _vertexArray.Create();
    // 12 bytes are three floats, and below three 32-bit indices: 1000 vertices take 12000 bytes
    // per buffer.
    const auto vertexBytes = static_cast<GLsizeiptr>(vertexCount * 12);
    _positions.Create(GL_ARRAY_BUFFER, vertexBytes, positions, GL_STATIC_DRAW);
    KOR_GL_CALL(glEnableVertexAttribArray(0), "glEnableVertexAttribArray(0)");
    KOR_GL_CALL(glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr),
                "glVertexAttribPointer(0, 3, 0x1406, 0, 0, 0)");
    _normals.Create(GL_ARRAY_BUFFER, vertexBytes, normals, GL_STATIC_DRAW);
    KOR_GL_CALL(glEnableVertexAttribArray(1), "glEnableVertexAttribArray(1)");
    KOR_GL_CALL(glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 0, nullptr),
                "glVertexAttribPointer(1, 3, 0x1406, 0, 0, 0)");
    _indices.Create(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(triangleCount * 12), triangles,
                    GL_STATIC_DRAW);
    // GL counts indices, not triangles: 500 triangles give 1500.
    _count = static_cast<std::int32_t>(3 * triangleCount);
}

void RenderEngine::VAO::Draw() {
    _vertexArray.Bind();
    // The null pointer is an offset into the index buffer recorded by the vertex array. Program
    // and framebuffer must have been bound by the caller.
    KOR_GL_CALL(glDrawElements(GL_TRIANGLES, _count, GL_UNSIGNED_INT, static_cast<void*>(nullptr)),
                "glDrawElements(0x0004, _count, 0x1405, static_cast<void*>(0))");
    _vertexArray.Unbind();
}

void RenderEngine::VAO::Destroy() {
    _vertexArray.Destroy();
    _positions.Destroy();
    _normals.Destroy();
    _indices.Destroy();
    // With a count of 0 a later draw emits no triangles.
    _count = 0;
}

} // namespace Kor::Atlas
