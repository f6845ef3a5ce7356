// The three shader programs of the atlas render engine and their uniforms.
#include <string>
#include <vector>

#include "Kor/Atlas/RenderEngine.h"
#include "Kor/GL/Error.h"
#include "Kor/GL/Utility.h"

namespace Kor::Atlas {

// The twelve parameters are packed by AtlasProgram::Use: c[0] to c[7] hold the distortion in
// OpenCV's order k1, k2, p1, p2, k3, k4, k5, k6, and c[8] to c[11] hold focal length and principal
// point for x, then for y, divided by the image size. A point on the optical axis has x = y = 0
// and lands on (c[9], c[11]), the principal point as a fraction of the image. p.z must not be
// zero.
const char* const projectPointFunction = R"(
vec2 ProjectPoint(vec3 p, float c[12]) {
    float x = p.x * (1.0 / p.z);
    float y = p.y * (1.0 / p.z);
    float r2 = x * x + y * y;
    float r4 = r2 * r2;
    float r6 = r4 * r2;
    float radial = (1.0 + c[0] * r2 + c[1] * r4 + c[4] * r6) / (1.0 + c[5] * r2 + c[6] * r4 + c[7] * r6);
    float a1 = 2.0 * x * y;
    float a2 = r2 + 2.0 * x * x;
    float a3 = r2 + 2.0 * y * y;
    float xd = x * radial + (c[2] * a1 + c[3] * a2);
    float yd = y * radial + (c[2] * a3 + c[3] * a1);
    return vec2(c[8] * xd + c[9], c[10] * yd + c[11]);
}
)";

namespace {

// Depth-only passes write no colour.
const char* const depthFragmentShader = R"(#version 300 es
void main() {}
)";

// Attribute locations are fixed in the sources, where the mesh buffers expect them.
const char* const atlasDepthVertexShader = R"(#version 300 es
precision highp float;
layout(location = 0) in vec3 position;
uniform mat4 projection;
void main() {
    gl_Position = projection * vec4(position, 1.0);
}
)";

// The mesh is laid out by the atlas projection, while its position in the camera frame travels
// along as a varying for the fragment stage to look up the photo. The normal is transformed with w
// = 0, so that the translation drops out. Its z is negated because the camera looks along +z: a
// surface facing the camera gets a positive value.
const char* const atlasVertexShader = R"(#version 300 es
precision highp float;
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
uniform mat4 projection;
uniform mat4 cameraTransform;
out vec3 cameraPosition;
out float cameraNormal;
void main() {
    vec4 p = vec4(position, 1.0);
    gl_Position = projection * p;
    cameraPosition = (cameraTransform * p).xyz;
    cameraNormal = -(cameraTransform * vec4(normal, 0.0)).z;
}
)";

// The shader arrays have a fixed length, so shorter vectors are filled with zeros, which leave
// their terms of the model without effect: five coefficients give a radial denominator of 1.
// Entries past the eighth are dropped here, so both callers check the size themselves.
std::vector<float> DistortionArray(const Kor::Camera& camera) {
    std::vector<float> coefficients(8, 0.0f);
    for (std::size_t i = 0; i < camera.distortion.size() && i < 8; ++i) {
        coefficients[i] = static_cast<float>(camera.distortion[i]);
    }
    return coefficients;
}

cv::Matx44d ToMatrix(const Kor::RigidTransform& transform) {
    const cv::Matx33d& r = transform.rotation;
    const cv::Vec3d& t = transform.translation;
    return cv::Matx44d(r(0, 0), r(0, 1), r(0, 2), t[0],
                       r(1, 0), r(1, 1), r(1, 2), t[1],
                       r(2, 0), r(2, 1), r(2, 2), t[2],
                       0, 0, 0, 1);
}

} // namespace

void RenderEngine::CameraDepthProgram::Create() {
    // The same lens model in the GL camera frame, where visible points have negative z and y
    // points up; the signs convert to OpenCV's axes and back. Without distortion (1, 2, -4) gives
    // x = 0.25 and y = -0.5 and returns as (1, 2, -4). Keeping p.z unchanged means that the depth
    // written is that of the undistorted point.
    static const std::string distortPointFunction = R"(
vec4 DistortPoint(vec4 p, float d[8]) {
    float x = -p.x * (1.0 / p.z);
    float y = p.y * (1.0 / p.z);
    float r2 = x * x + y * y;
    float r4 = r2 * r2;
    float r6 = r4 * r2;
    float radial = (1.0 + d[0] * r2 + d[1] * r4 + d[4] * r6) / (1.0 + d[5] * r2 + d[6] * r4 + d[7] * r6);
    float a1 = 2.0 * x * y;
    float a2 = r2 + 2.0 * x * x;
    float a3 = r2 + 2.0 * y * y;
    float xd = x * radial + (d[2] * a1 + d[3] * a2);
    float yd = y * radial + (d[2] * a3 + d[3] * a1);
    return vec4(-xd * p.z, yd * p.z, p.z, p.w);
}
)";
    static const std::string vertexShader = std::string(R"(#version 300 es
precision highp float;
layout(location = 0) in vec3 position;
uniform mat4 projection;
uniform mat4 view;
uniform float distortion[8];
)") + distortPointFunction + R"(
void main() {
    gl_Position = projection * DistortPoint(view * vec4(position, 1.0), distortion);
}
)";
    // Uniform locations belong to one linked program, so they are all looked up again after each
    // link.
    _program.Destroy();
    _program = Kor::GL::CreateProgram(vertexShader.c_str(), depthFragmentShader);
    _projection = _program.GetUniformLocation("projection");
    _view = _program.GetUniformLocation("view");
    _distortion = _program.GetUniformLocation("distortion");
}

void RenderEngine::CameraDepthProgram::Use(const Kor::Camera& camera, double near, double far) {
    // A program name of 0 means nothing has been linked yet; linking at first use means that a GL
    // context need only be current by then.
    if (_program.Get() == 0) {
        Create();
    }
    _program.Use();
    // near and far must be the ones later given to AtlasProgram::Use, which turns the stored depth
    // back into a distance with them.
    Kor::GL::SetUniformMatrix(_projection,
                              Kor::GL::ProjectionMatrix(camera.resolution.width, camera.resolution.height,
                                                        camera.focalLength[0], camera.focalLength[1],
                                                        camera.principalPoint[0], camera.principalPoint[1],
                                                        near, far));
    Kor::GL::SetUniformMatrix(_view, ToMatrix(Kor::GL::ViewTransformFromOpenCV(camera.WorldToCamera())));
    if (camera.distortion.size() > 8) {
        KOR_THROW("The number of distortion parameters (" + std::to_string(camera.distortion.size()) +
                  " exceeds the maximum size (8).");
    }
    Kor::GL::SetUniformArray(_distortion, DistortionArray(camera));
}

void RenderEngine::AtlasDepthProgram::Create() {
    _program.Destroy();
    _program = Kor::GL::CreateProgram(atlasDepthVertexShader, depthFragmentShader);
    _projection = _program.GetUniformLocation("projection");
}

void RenderEngine::AtlasDepthProgram::Use(const cv::Matx44d& projection) {
    if (_program.Get() == 0) {
        Create();
    }
    _program.Use();
    Kor::GL::SetUniformMatrix(_projection, projection);
}

// Beyond the near plane and facing the camera, a fragment takes colour if its depth minus 1 is
// less than the depth stored in the camera's depth map; this tolerance of one mesh unit keeps a
// surface from hiding itself through rounding. The comparison is multiplied out, which is valid
// because depthParams.y + depthParams.z * depthValue stays positive for 0 < near < far. The depth
// map is read at 1 - uv.y, as its first row is the bottom one, while uv counts from the top of the
// photo.
void RenderEngine::AtlasProgram::Create() {
    // A point at or behind the camera's near plane would be mirrored through the centre into
    // the photo, so only points beyond it (near = depthParams.x / depthParams.y) take colour.
    static const std::string fragmentShader = std::string(R"(#version 300 es
precision highp float;
uniform highp sampler2D image;
uniform highp sampler2D depth;
uniform float camera[12];
uniform vec3 depthParams;
in vec3 cameraPosition;
in float cameraNormal;
out vec4 color;
)") + projectPointFunction + R"(
void main() {
    vec2 uv = ProjectPoint(cameraPosition, camera);
    float cameraDepth = cameraPosition.z;
    float depthValue = texture(depth, vec2(uv.x, 1.0 - uv.y)).r;
    float depthTest = (cameraDepth - 1.0) * (depthParams.y + depthParams.z * depthValue);
    float near = depthParams.x / depthParams.y;
    if (cameraNormal > 0.0 && depthTest < depthParams.x && cameraDepth > near) {
        color = vec4(texture(image, uv).rgb, cameraNormal * cameraNormal);
    } else {
        color = vec4(0.0);
    }
}
)";
    _program.Destroy();
    _program = Kor::GL::CreateProgram(atlasVertexShader, fragmentShader.c_str());
    _projection = _program.GetUniformLocation("projection");
    _image = _program.GetUniformLocation("image");
    _depth = _program.GetUniformLocation("depth");
    _cameraTransform = _program.GetUniformLocation("cameraTransform");
    _camera = _program.GetUniformLocation("camera");
    _depthParams = _program.GetUniformLocation("depthParams");
}

void RenderEngine::AtlasProgram::Use(const cv::Matx44d& projection, const Kor::Camera& camera, double near,
                                     double far, const Kor::GL::Texture& image, const Kor::GL::Texture& depth) {
    if (_program.Get() == 0) {
        Create();
    }
    _program.Use();
    Kor::GL::SetUniformMatrix(_projection, projection);
    KOR_ASSERT(camera.distortion.size() <= 8);
    std::vector<float> parameters = DistortionArray(camera);
    // The order must match c[8] to c[11] in ProjectPoint. With a width of 4000, a focal length of
    // 3000 and a principal point of 2000 the first two are 0.75 and 0.5, so x = 0.5 projects to
    // 0.875, which is pixel 3500.
    parameters.push_back(static_cast<float>(camera.focalLength[0] / camera.resolution.width));
    parameters.push_back(static_cast<float>(camera.principalPoint[0] / camera.resolution.width));
    parameters.push_back(static_cast<float>(camera.focalLength[1] / camera.resolution.height));
    parameters.push_back(static_cast<float>(camera.principalPoint[1] / camera.resolution.height));
    Kor::GL::SetUniformArray(_camera, parameters);
    // No change to GL axes here, unlike in the depth pass: the fragment shader needs z to grow
    // away from the camera.
    Kor::GL::SetUniformMatrix(_cameraTransform, ToMatrix(camera.WorldToCamera()));
    // Distance is x / (y + z * d) for a window depth d. For near 10 and far 1000 the values are
    // 20000, 2000 and -1980, so d = 0 gives 10 and d = 1 gives 20000 / 20 = 1000.
    const float depthParams[3] = {static_cast<float>(2 * near * far), static_cast<float>(2 * far),
                                  static_cast<float>(2 * (near - far))};
    KOR_GL_CALL(glUniform3fv(_depthParams, 1, depthParams), "glUniform3fv(_depthParams, 1, depthParams)");
    Kor::GL::SetUniformTexture(_image, 0, image.Get());
    Kor::GL::SetUniformTexture(_depth, 1, depth.Get());
}

} // namespace Kor::Atlas
