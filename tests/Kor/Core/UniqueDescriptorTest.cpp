/*
 * Checks that an owner of a file descriptor closes it once, whether by destruction, reset or
 * assignment, and not at all after giving it away. The tests keep the plain number of a descriptor
 * and ask the system whether it is still open after each step.
 */
#include <cerrno>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Core/UniqueDescriptor.h"

namespace Kor {
namespace {

int OpenNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// fcntl fails with EBADF for a number that is not open; a failure for another reason still counts
// as open.
bool IsOpen(int descriptor) { return fcntl(descriptor, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueDescriptor, AMovedFromOwnerClosesNothing) {
    auto first = std::make_unique<UniqueDescriptor>(OpenNull());
    const int number = first->Get();
    ASSERT_GE(number, 0);
    UniqueDescriptor second(std::move(*first));
    // Destroys the moved-from owner while the new one is alive, so a close by the old one would
    // show in the next check.
    first.reset();
    EXPECT_TRUE(IsOpen(number));
    EXPECT_EQ(second.Get(), number);

    UniqueDescriptor third;
    third = std::move(second);
    second = UniqueDescriptor();
    EXPECT_TRUE(IsOpen(number));
    UniqueDescriptor& alias = third;
    third = std::move(alias);
    EXPECT_TRUE(IsOpen(number)) << "moving onto itself keeps the descriptor";
    third.Reset();
    EXPECT_FALSE(IsOpen(number));
}

// After its close, the number is free and the next open may take it: an owner that closed a
// second time would close that newcomer.
TEST(UniqueDescriptor, EachDescriptorIsClosedExactlyOnce) {
    auto owner = std::make_unique<UniqueDescriptor>(OpenNull());
    const int number = owner->Get();
    owner->Reset(OpenNull());
    EXPECT_FALSE(IsOpen(number)) << "replacing closes the one held before";
    const int replacement = owner->Get();
    owner->Reset(replacement);
    EXPECT_TRUE(IsOpen(replacement)) << "resetting to the one held closes nothing";

    UniqueDescriptor assigned(OpenNull());
    const int overwritten = assigned.Get();
    assigned = std::move(*owner);
    EXPECT_FALSE(IsOpen(overwritten)) << "assignment closes the one held before";
    owner.reset();
    assigned.Reset();
    EXPECT_FALSE(IsOpen(replacement));

    // open returns the lowest free number, so this descriptor can reuse one closed above, and a
    // late second close would hit it.
    const UniqueDescriptor newcomer(OpenNull());
    {
        UniqueDescriptor released(newcomer.Get());
        // Two owners hold the same number here, so this one must let go before the block ends.
        EXPECT_EQ(released.Release(), newcomer.Get());
    }
    assigned = UniqueDescriptor();
    EXPECT_TRUE(IsOpen(newcomer.Get())) << "closed owners and released ones close nothing more";
}

} // namespace
} // namespace Kor
