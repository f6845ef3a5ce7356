#pragma once

#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

#include "Kor/Core/RigidTransform.h"
#include "Kor/GL/Error.h"
#include "Kor/GL/GL.h"

namespace Kor::GL {

// --- Pixel formats between OpenCV images and GL textures (no GL context needed) -----------

// GL_RED, GL_BGR or GL_BGRA for 1, 3 or 4 channels.
GLenum Format(const cv::Mat& image);
// The GL pixel type of the image's depth (8-, 16-, signed 32-bit or float).
GLenum Type(const cv::Mat& image);
int Channels(GLenum format);
int CvDepth(GLenum type);
// Bytes of one pixel row as GL packs it with its default alignment of 4.
long AlignedRowSize(int width, GLenum format, GLenum type);
// An image whose rows start on 4-byte boundaries, ready for glTexImage2D with Format and Type
// of the result: 8-bit images become BGRA, other depths keep their channels. With flip the
// last row comes first.
cv::Mat PrepareImageForTexture(const cv::Mat& image, bool flip);

// --- Camera conventions: OpenCV (x right, y down, z forward) and GL (y up, z backward) ----

// diag(1, -1, -1): turns one convention's camera axes into the other's; its own inverse.
extern const cv::Matx33d gl2cvRotation;

// A camera-to-world pose converted between the conventions (either direction).
RigidTransform gl2cvCameraTransform(const RigidTransform& pose);
// The GL view transform (world to GL eye) of an OpenCV world-to-camera transform.
RigidTransform ViewTransformFromOpenCV(const RigidTransform& worldToCamera);
// The OpenCV world-to-camera transform of a GL view transform.
RigidTransform ViewTransformToOpenCV(const RigidTransform& view);

// Camera-to-world rotation of a GL camera at eye looking at center, its y axis towards up.
cv::Matx33d RotateLookAt(const cv::Vec3d& eye, const cv::Vec3d& center, const cv::Vec3d& up);
// The same with the world's y axis as up, turned about the view axis; angles in degrees.
cv::Matx33d RotateLookAt(const cv::Vec3d& eye, const cv::Vec3d& center, double roll, double yaw);
cv::Matx33d RotateYawPitchRoll(double yaw, double pitch, double roll);
void GetYawPitchRoll(double& yaw, double& pitch, double& roll, const cv::Matx33d& rotation);

// GL projection of a pinhole camera (pixels) that puts image row 0 at the top of the viewport.
cv::Matx44d ProjectionMatrix(int width, int height, double fx, double fy, double cx, double cy,
                             double near, double far);
cv::Matx44d OrthographicProjectionMatrix(double left, double right, double bottom, double top,
                                         double near, double far);
// The largest centred rectangle of the image's aspect ratio inside the viewport.
cv::Rect AdjustViewportForImageSize(const cv::Rect& viewport, const cv::Size& imageSize);

// --- Shader programs (need a current GL context) -------------------------------------------

std::string GetShaderName(GLenum type);
// Compiles and links the shaders in order; errors carry the compiler's or linker's log and
// leave no shader or program object behind.
GLuint CreateProgram(const std::vector<std::pair<GLenum, const char*>>& shaders);
GLuint CreateProgram(const char* vertexSource, const char* fragmentSource);
GLuint CreateProgramFromFile(const std::string& vertexPath, const std::string& fragmentPath);

// --- Uniforms of the program in use ---------------------------------------------------------

// Binds the texture to unit activeTextureID (left active) and points the sampler at it.
void SetUniformTexture(int uniformLocation, int activeTextureID, GLuint texture);
// Uploads the matrix so that the shader's mat4 equals it element for element.
void SetUniformMatrix(int uniformLocation, const cv::Matx44d& matrix);
void SetUniformArray(int uniformLocation, const std::vector<float>& vector);

} // namespace Kor::GL
