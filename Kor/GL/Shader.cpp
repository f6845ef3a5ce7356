/*
 * Turns shader source text, or files holding it, into a linked program. Sources are compiled one
 * by one, then attached and linked, and the shader objects are deleted once linking is over.
 * CompileShader reports failure through an error string, which CreateProgram throws only after
 * deleting the objects made so far. The caller owns the returned name.
 */
#include <algorithm>
#include <fstream>
#include <sstream>

#include "Kor/Core/Exception.h"
#include "Kor/GL/Utility.h"

namespace Kor::GL {

namespace {

// Serves shaders and programs alike, as the caller passes the matching pair of GL query functions.
// The reported length counts the terminator and is 0 when there is no log; the extra zero byte
// then still leaves a valid empty string.
template <typename GetLength, typename GetLog>
std::string InfoLog(GLuint object, GetLength getLength, GetLog getLog) {
    GLint length = 0;
    getLength(object, GL_INFO_LOG_LENGTH, &length);
    std::vector<char> buffer(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
    getLog(object, length, nullptr, buffer.data());
    return std::string(buffer.data());
}

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        KOR_THROW("Cannot open file " + path);
    }
    std::stringstream text;
    // Inserting an empty file only sets a fail flag on text, so emptiness is judged by the
    // resulting string.
    text << file.rdbuf();
    std::string result = text.str();
    if (result.empty()) {
        KOR_THROW("File " + path + " is empty.");
    }
    return result;
}

// Compiles one shader; returns 0 and sets the error text when it fails.
GLuint CompileShader(GLenum type, const char* source, std::string& error) {
    if (source == nullptr || source[0] == '\0') {
        error = "Source code is empty for shader type " + GetShaderName(type);
        return 0;
    }
    const GLuint shader = glCreateShader(type);
    if (shader == 0) {
        error = "glCreateShader failed for shader type " + GetShaderName(type);
        return 0;
    }
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint status = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status == GL_FALSE) {
        // The log belongs to the shader object, so it is read before the delete.
        error = "glCompileShader failed for shader type " + GetShaderName(type) + ":\n" +
                InfoLog(shader, glGetShaderiv, glGetShaderInfoLog);
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

} // namespace

std::string GetShaderName(GLenum type) {
    switch (type) {
    case GL_VERTEX_SHADER: return "GL_VERTEX_SHADER";
    case GL_FRAGMENT_SHADER: return "GL_FRAGMENT_SHADER";
    case GL_GEOMETRY_SHADER: return "GL_GEOMETRY_SHADER";
    case GL_TESS_CONTROL_SHADER: return "GL_TESS_CONTROL_SHADER";
    case GL_TESS_EVALUATION_SHADER: return "GL_TESS_EVALUATION_SHADER";
    case GL_COMPUTE_SHADER: return "GL_COMPUTE_SHADER";
    default: return "INVALID";
    }
}

GLuint CreateProgram(const std::vector<std::pair<GLenum, const char*>>& shaders) {
    std::vector<GLuint> compiled;
    std::string error;
    for (const auto& [type, source] : shaders) {
        const GLuint shader = CompileShader(type, source, error);
        // CompileShader sets error whenever it returns 0, so the test after the loop catches this
        // break.
        if (shader == 0) {
            break;
        }
        compiled.push_back(shader);
    }
    const auto deleteShaders = [&compiled] {
        for (const GLuint shader : compiled) {
            glDeleteShader(shader);
        }
    };
    if (!error.empty()) {
        deleteShaders();
        KOR_THROW(error);
    }
    const GLuint program = glCreateProgram();
    if (program == 0) {
        deleteShaders();
        KOR_THROW("glCreateProgram failed.");
    }
    for (const GLuint shader : compiled) {
        glAttachShader(program, shader);
    }
    glLinkProgram(program);
    GLint status = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &status);
    // A link failure is only noted here, so that the shaders are released below on both paths
    // before the throw.
    if (status == GL_FALSE) {
        error = "glLinkProgram failed:\n" + InfoLog(program, glGetProgramiv, glGetProgramInfoLog);
    }
    for (const GLuint shader : compiled) {
        // GL only marks an attached shader for deletion; detached first, it can go at once. The
        // linked program keeps its executable without it.
        glDetachShader(program, shader);
        glDeleteShader(shader);
    }
    if (!error.empty()) {
        glDeleteProgram(program);
        KOR_THROW(error);
    }
    return program;
}

GLuint CreateProgram(const char* vertexSource, const char* fragmentSource) {
    return CreateProgram({{GL_VERTEX_SHADER, vertexSource}, {GL_FRAGMENT_SHADER, fragmentSource}});
}

GLuint CreateProgramFromFile(const std::string& vertexPath, const std::string& fragmentPath) {
    // Both strings must outlive the call below, which gets pointers into them.
    const std::string vertexSource = readFile(vertexPath);
    const std::string fragmentSource = readFile(fragmentPath);
    return CreateProgram(vertexSource.c_str(), fragmentSource.c_str());
}

} // namespace Kor::GL
