#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "Kor/Core/Camera.h"
#include "Kor/Core/Exception.h"
#include "Kor/GL/Error.h"
#include "Kor/GL/FrameBufferObject.h"
#include "Kor/GL/OffscreenContext.h"
#include "Kor/GL/Program.h"
#include "Kor/GL/RenderBuffer.h"
#include "Kor/GL/Texture.h"
#include "Kor/GL/Utility.h"
#include "Kor/GL/VertexArrayObject.h"
#include "Kor/GL/VertexBufferObject.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Measure/DepthMapInternal.h"

namespace Kor::Measure::DepthMapInternal {

// Writes the clip-space w of every fragment, which the camera matrices make its camera-frame z;
// GL interpolates it perspective-correctly, as the CPU renderer does.
class Program {
public:
    void Create() {
        static const char* const vertexShader = R"(#version 300 es
precision highp float;
uniform mat4 projection;
layout(location = 0) in vec3 v;
out float depth;
void main() {
    gl_Position = projection * vec4(v, 1.0);
    depth = gl_Position.w;
}
)";
        static const char* const fragmentShader = R"(#version 300 es
precision highp float;
in float depth;
out float color;
void main() {
    color = depth;
}
)";
        Destroy();
        _handle = GL::CreateProgram(vertexShader, fragmentShader);
        projectionLocation = _handle.GetUniformLocation("projection");
    }

    void Destroy() {
        _handle.Destroy();
        projectionLocation = -1;
    }

    void Use() { _handle.Use(); }

    int projectionLocation = -1;

private:
    GL::Program _handle;
};

// A float colour texture for the depths, with a depth buffer for the depth test.
class RenderTexture {
public:
    void Create(int width, int height) {
        Destroy();
        _frameBuffer.Create();
        _texture.Create(width, height, nullptr, GL_RED, GL_FLOAT, GL_R32F, GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE);
        // Sized: an unsized depth format is no valid renderbuffer format on every driver.
        _depth.Create(width, height, GL_DEPTH_COMPONENT24);
        KOR_GL_CALL(glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _texture.Get(), 0),
                    "glFramebufferTexture2D(0x8D40, 0x8CE0, 0x0DE1, _texture.Get(), 0)");
        KOR_GL_CALL(glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, _depth.Get()),
                    "glFramebufferRenderbuffer(0x8D40, 0x8D00, 0x8D41, _depth.Get())");
        const GLenum drawBuffers[] = {GL_COLOR_ATTACHMENT0};
        KOR_GL_CALL(glDrawBuffers(1, drawBuffers), "glDrawBuffers(1, drawBuffers)");
        const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
        if (status != GL_FRAMEBUFFER_COMPLETE) {
            KOR_THROW("Framebuffer incomplete: " + GL::GetFramebufferError(status));
        }
        _frameBuffer.Unbind();
    }

    void Destroy() {
        _frameBuffer.Destroy();
        _texture.Destroy();
        _depth.Destroy();
    }

    void Bind() { _frameBuffer.Bind(); }

    // The colour texture, row 0 at the bottom as GL stores it.
    cv::Mat Read() const {
        cv::Mat image(Height(), Width(), CV_32FC1);
        _texture.Read(image, GL_RED, GL_FLOAT);
        return image;
    }

    int Width() const { return _texture.Width(); }
    int Height() const { return _texture.Height(); }

private:
    GL::FrameBufferObject _frameBuffer;
    GL::Texture _texture;
    GL::RenderBuffer _depth;
};

// The mesh's vertices and triangles in GL buffers.
class VAO {
public:
    void Create(const std::vector<cv::Vec3f>& vertices, const std::vector<cv::Vec3i>& triangles) {
        Destroy();
        _vertexArray.Create();
        _vertices.Create(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices.size() * sizeof(cv::Vec3f)),
                         vertices.data(), GL_STATIC_DRAW);
        KOR_GL_CALL(glEnableVertexAttribArray(0), "glEnableVertexAttribArray(0)");
        KOR_GL_CALL(glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr),
                    "glVertexAttribPointer(0, 3, 0x1406, 0, 0, 0)");
        _indices.Create(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(triangles.size() * sizeof(cv::Vec3i)),
                        triangles.data(), GL_STATIC_DRAW);
        _count = static_cast<GLsizei>(triangles.size() * 3);
    }

    void Destroy() {
        _vertexArray.Destroy();
        _vertices.Destroy();
        _indices.Destroy();
        _count = 0;
    }

    void Draw() {
        _vertexArray.Bind();
        KOR_GL_CALL(glDrawElements(GL_TRIANGLES, _count, GL_UNSIGNED_INT, static_cast<void*>(nullptr)),
                    "glDrawElements(0x0004, _count, 0x1405, static_cast<void*>(0))");
        _vertexArray.Unbind();
    }

private:
    GL::VertexArrayObject _vertexArray;
    GL::VertexBufferObject _vertices;
    GL::VertexBufferObject _indices;
    GLsizei _count = 0;
};

// The GL context of a thread is shared by all its OffscreenContexts, so a caller's own rendering
// on this thread would find whatever state a depth map left behind (culling, above all, would
// hide its triangles, and its bindings would name deleted objects). This keeps what a depth map
// changes and puts it back.
class SavedState {
public:
    SavedState() {
        _depthTest = glIsEnabled(GL_DEPTH_TEST);
        _cullFace = glIsEnabled(GL_CULL_FACE);
        glGetIntegerv(GL_DEPTH_FUNC, &_depthFunc);
        glGetIntegerv(GL_CULL_FACE_MODE, &_cullFaceMode);
        glGetIntegerv(GL_VIEWPORT, _viewport);
        glGetFloatv(GL_COLOR_CLEAR_VALUE, _clearColor);
        glGetIntegerv(GL_CURRENT_PROGRAM, &_program);
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &_drawFramebuffer);
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &_readFramebuffer);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &_texture);
        glGetIntegerv(GL_RENDERBUFFER_BINDING, &_renderbuffer);
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &_vertexArray);
        glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &_arrayBuffer);
    }
    ~SavedState() {
        Set(GL_DEPTH_TEST, _depthTest);
        Set(GL_CULL_FACE, _cullFace);
        glDepthFunc(static_cast<GLenum>(_depthFunc));
        glCullFace(static_cast<GLenum>(_cullFaceMode));
        glViewport(_viewport[0], _viewport[1], _viewport[2], _viewport[3]);
        glClearColor(_clearColor[0], _clearColor[1], _clearColor[2], _clearColor[3]);
        glUseProgram(static_cast<GLuint>(_program));
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(_drawFramebuffer));
        glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(_readFramebuffer));
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(_texture));
        glBindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(_renderbuffer));
        glBindVertexArray(static_cast<GLuint>(_vertexArray));
        glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(_arrayBuffer));
    }
    SavedState(const SavedState&) = delete;
    SavedState& operator=(const SavedState&) = delete;

private:
    static void Set(GLenum capability, GLboolean enabled) {
        if (enabled == GL_TRUE) {
            glEnable(capability);
        } else {
            glDisable(capability);
        }
    }

    GLboolean _depthTest = GL_FALSE;
    GLboolean _cullFace = GL_FALSE;
    GLint _depthFunc = GL_LESS;
    GLint _cullFaceMode = GL_BACK;
    GLint _viewport[4] = {0, 0, 0, 0};
    GLfloat _clearColor[4] = {0, 0, 0, 0};
    GLint _program = 0;
    GLint _drawFramebuffer = 0;
    GLint _readFramebuffer = 0;
    GLint _texture = 0;
    GLint _renderbuffer = 0;
    GLint _vertexArray = 0;
    GLint _arrayBuffer = 0;
};

// One render on a context of its own.
class Renderer {
public:
    Renderer() = default;
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // The caller's state comes back first, so that no binding of it names an object deleted here;
    // then the GL objects go, while their context still exists.
    ~Renderer() {
        try {
            _context.MakeCurrent();
            _saved.reset();
            _program.Destroy();
            _renderTexture.Destroy();
            _vao.Destroy();
        } catch (const std::exception& error) {
            GL::LogReleaseError(error, "Cannot release the depth renderer");
        }
    }

    void Create(int width, int height, const std::vector<cv::Vec3f>& vertices,
                const std::vector<cv::Vec3i>& triangles) {
        _context.MakeCurrent();
        _saved.emplace();
        _program.Create();
        _renderTexture.Create(width, height);
        _vao.Create(vertices, triangles);
    }

    cv::Mat Render(const cv::Matx44d& matrix) {
        _context.MakeCurrent();
        _renderTexture.Bind();
        _program.Use();
        GL::SetUniformMatrix(_program.projectionLocation, matrix);
        KOR_GL_CALL(glEnable(GL_DEPTH_TEST), "glEnable(0x0B71)");
        KOR_GL_CALL(glDepthFunc(GL_LESS), "glDepthFunc(0x0201)");
        // GL's front faces run counter-clockwise in window coordinates, and so on screen in the
        // image as well: the viewport turns the image upside down and is read back turned over
        // again. Culling back faces keeps the same side as the CPU renderer.
        KOR_GL_CALL(glEnable(GL_CULL_FACE), "glEnable(0x0B44)");
        KOR_GL_CALL(glCullFace(GL_BACK), "glCullFace(0x0405)");
        KOR_GL_CALL(glViewport(0, 0, _renderTexture.Width(), _renderTexture.Height()),
                    "glViewport(0, 0, _renderTexture.Width(), _renderTexture.Height())");
        KOR_GL_CALL(glClearColor(0.0f, 0.0f, 0.0f, 0.0f), "glClearColor(0.0f, 0.0f, 0.0f, 0.0f)");
        KOR_GL_CALL(glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT), "glClear(0x00004000 | 0x00000100)");
        _vao.Draw();
        cv::Mat depth = _renderTexture.Read();
        cv::flip(depth, depth, 0);
        return depth;
    }

private:
    GL::OffscreenContext _context;
    std::optional<SavedState> _saved;
    Program _program;
    RenderTexture _renderTexture;
    VAO _vao;
};

cv::Mat RenderGL(const Camera& camera, const Geometry::Mesh& mesh) {
    const int width = camera.resolution.width;
    const int height = camera.resolution.height;
    const cv::Matx44d projection = GL::ProjectionMatrix(width, height, camera.focalLength[0], camera.focalLength[1],
                                                        camera.principalPoint[0], camera.principalPoint[1], 100.0,
                                                        1000.0);
    const cv::Matx44d view = Matrix(GL::ViewTransformFromOpenCV(camera.WorldToCamera()));
    std::vector<cv::Vec3i> triangles(mesh.triangles_.size());
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        triangles[i] = {mesh.triangles_[i][0], mesh.triangles_[i][1], mesh.triangles_[i][2]};
    }
    std::vector<cv::Vec3f> vertices(mesh.vertices_.size());
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        const Eigen::Vector3d& v = mesh.vertices_[i];
        vertices[i] = {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
    }
    Renderer renderer;
    renderer.Create(width, height, vertices, triangles);
    return renderer.Render(projection * view);
}

} // namespace Kor::Measure::DepthMapInternal
