#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

#include "Kor/Atlas/Canonical.h"
#include "Kor/Core/Camera.h"
#include "Kor/Core/Exception.h"
#include "Kor/GL/FrameBufferObject.h"
#include "Kor/GL/OffscreenContext.h"
#include "Kor/GL/Program.h"
#include "Kor/GL/RenderBuffer.h"
#include "Kor/GL/Texture.h"
#include "Kor/GL/VertexArrayObject.h"
#include "Kor/GL/VertexBufferObject.h"

namespace Kor::Atlas {

// GLSL of the lens model: a camera-frame point to its distorted pixel position divided by the
// image size, for the 12 camera parameters of the atlas program.
extern const char* const projectPointFunction;

// Renders one mesh for the texture atlas on the calling thread's headless GL context: depth
// images of the layout's views, depth maps of calibrated cameras (lens distortion included) and
// photos projected into atlas space, with a blending weight in alpha.
class RenderEngine {
public:
    struct CameraDepthProgram {
        void Create();
        void Use(const Kor::Camera& camera, double near, double far);

        Kor::GL::Program _program;
        GLint _projection = -2;
        GLint _view = -2;
        GLint _distortion = -2;
    };

    struct AtlasDepthProgram {
        void Create();
        void Use(const cv::Matx44d& projection);

        Kor::GL::Program _program;
        GLint _projection = -2;
    };

    struct AtlasProgram {
        void Create();
        void Use(const cv::Matx44d& projection, const Kor::Camera& camera, double near, double far,
                 const Kor::GL::Texture& image, const Kor::GL::Texture& depth);

        Kor::GL::Program _program;
        GLint _projection = -2;
        GLint _image = -2;
        GLint _depth = -2;
        GLint _cameraTransform = -2;
        GLint _camera = -2;
        GLint _depthParams = -2;
    };

    struct DepthFBO {
        void Create(int width, int height);
        void Destroy();

        Kor::GL::FrameBufferObject _fbo;
        Kor::GL::Texture _texture;
    };

    struct AtlasFBO {
        // Attaches whatever texture the record holds when its size matches, so that a texture
        // exchanged by the caller is rendered into.
        void Create(int width, int height, const Kor::GL::RenderBuffer& depth);
        void Destroy();

        Kor::GL::FrameBufferObject _fbo;
        Kor::GL::Texture _texture;
    };

    struct VAO {
        void Create(const void* positions, const void* normals, unsigned long vertexCount,
                    const void* triangles, unsigned long triangleCount);
        void Draw();
        void Destroy();

        Kor::GL::VertexArrayObject _vertexArray;
        Kor::GL::VertexBufferObject _positions;
        Kor::GL::VertexBufferObject _normals;
        Kor::GL::VertexBufferObject _indices;
        std::int32_t _count = 0;
    };

    RenderEngine() = default;
    ~RenderEngine();
    RenderEngine(const RenderEngine&) = delete;
    RenderEngine& operator=(const RenderEngine&) = delete;

    // positions and normals hold vertexCount x 3 floats, triangles triangleCount x 3 indices
    // below vertexCount; all are copied.
    void SetMesh(const void* positions, const void* normals, unsigned long vertexCount,
                 const void* triangles, unsigned long triangleCount);
    void SetMesh(const std::vector<std::array<float, 3>>& positions,
                 const std::vector<std::array<float, 3>>& normals,
                 const std::vector<std::array<std::uint32_t, 3>>& triangles) {
        const auto positionCount = positions.size();
        const auto normalCount = normals.size();
        KOR_ASSERT(positionCount == normalCount);
        SetMesh(positions.data(), normals.data(), positionCount, triangles.data(), triangles.size());
    }
    void SetCanonical(const Canonical& layout);

    // Window depth x 65535 of the nearest front face through projection, as CV_16UC1 with row 0
    // at the bottom of the viewport.
    void AtlasDepth(cv::Mat& depth, const cv::Matx44d& projection, const cv::Size& size);
    // The camera's depth map, kept on the GPU for Atlas.
    void RenderCameraDepth(const Kor::Camera& camera, double near, double far);
    // The photo (CV_8UC4) projected into the layout's ports: colour in rgb, the squared cosine
    // between normal and viewing axis in alpha where the camera sees the surface, zero
    // elsewhere. The record belongs to the engine; its texture may be exchanged for another of
    // the same size and format, which the next call renders into.
    Kor::GL::Texture& Atlas(const cv::Mat& image, const Kor::Camera& camera);

    std::vector<std::array<float, 3>> boundingBoxCorners;
    Canonical canonical;

private:
    Kor::GL::OffscreenContext _context;
    CameraDepthProgram _cameraDepthProgram;
    AtlasDepthProgram _atlasDepthProgram;
    AtlasProgram _atlasProgram;
    DepthFBO _depthFBO;
    AtlasFBO _atlasFBO;
    VAO _vao;
    Kor::GL::RenderBuffer _depthBuffer;
};

} // namespace Kor::Atlas
