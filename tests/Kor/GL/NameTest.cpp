#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/GL/Name.h"
#include "Support/LogCapture.h"

namespace Kor::GL {
namespace {

// Names the owner deleted, in order. The owner itself makes no GL call, so no context is needed;
// moves of the classes that hold one are tested with their GL objects (TextureTest).
std::vector<GLuint> deleted;
void RecordDelete(GLuint name) { deleted.push_back(name); }
void FailDelete(GLuint name) {
    deleted.push_back(name);
    throw std::runtime_error("glDelete generated error: GL_INVALID_OPERATION");
}

TEST(GLName, EachNameIsDeletedExactlyOnce) {
    deleted.clear();
    {
        Name first(RecordDelete, "Cannot release a GL test object", 7);
        Name second(std::move(first));
        EXPECT_EQ(first.Get(), 0u);
        Name third(RecordDelete, "Cannot release a GL test object", 8);
        third = std::move(second);
        EXPECT_EQ(deleted, std::vector<GLuint>{8}) << "assignment deletes the name held before";
        Name& alias = third;
        third = std::move(alias);
        third.Reset(7);
        EXPECT_EQ(deleted, std::vector<GLuint>{8}) << "keeping the held name deletes nothing";
        *third.Replace() = 9;
        EXPECT_EQ(deleted, (std::vector<GLuint>{8, 7}));
    }
    EXPECT_EQ(deleted, (std::vector<GLuint>{8, 7, 9})) << "moved-from owners delete nothing";
}

TEST(GLName, AFailedDeleteIsLoggedAndNeverRepeated) {
    deleted.clear();
    Testing::LogCapture log;
    {
        Name failing(FailDelete, "Cannot release a GL test object", 5);
        EXPECT_THROW(failing.Reset(), std::runtime_error);
        EXPECT_EQ(failing.Get(), 0u);
        failing.Reset(6);
    }
    EXPECT_EQ(deleted, (std::vector<GLuint>{5, 6}));
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Cannot release a GL test object"));
}

} // namespace
} // namespace Kor::GL
