/*
 * Checks a bounded undo stack that owns its entries, using entries that record their own
 * destruction. Push adds to the front of the undo list, Undo and Redo move the front entry from
 * one list to the other, and Clear empties both. The shared list of destroyed names shows which
 * entries were dropped and in what order, which the sizes of the lists alone would not.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/UndoStack.h"
#include "Support/ThrownMessage.h"

using Kor::Testing::ThrownMessage;

namespace Kor {
namespace {

// Notes its name in a shared list when destroyed.
struct Tracked {
    Tracked(std::string name, std::vector<std::string>& destroyed) : name(std::move(name)), destroyed(destroyed) {}
    ~Tracked() { destroyed.push_back(name); }
    std::string name;
    // A reference to a list owned elsewhere, which must outlive the entry because the destructor
    // writes to it.
    std::vector<std::string>& destroyed;
};

using Stack = UndoStack<std::unique_ptr<Tracked>>;

class UndoStackTest : public ::testing::Test {
protected:
    void Push(Stack& stack, const std::string& name) {
        stack.Push(std::make_unique<Tracked>(name, destroyed));
    }
    // Index 0 is the front, the entry that the next Undo would move, so names come out newest
    // first.
    static std::vector<std::string> UndoNames(const Stack& stack) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < stack.UndoSize(); ++i) {
            names.push_back(stack.UndoItem(i)->name);
        }
        return names;
    }
    static std::vector<std::string> RedoNames(const Stack& stack) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < stack.RedoSize(); ++i) {
            names.push_back(stack.RedoItem(i)->name);
        }
        return names;
    }
    // Belongs to the fixture, so it outlives the stacks that are local to the test bodies and
    // still receives names while those are being destroyed.
    std::vector<std::string> destroyed;
};

TEST_F(UndoStackTest, BoundsTheUndoListByDroppingTheOldest) {
    Stack stack(3);
    for (const auto* name : {"a", "b", "c", "d", "e"}) {
        Push(stack, name);
    }
    EXPECT_EQ(UndoNames(stack), (std::vector<std::string>{"e", "d", "c"}));
    // With room for three, pushing "d" drops "a" and pushing "e" drops "b".
    EXPECT_EQ(destroyed, (std::vector<std::string>{"a", "b"}));
}

TEST_F(UndoStackTest, UndoAndRedoMoveFrontsAndAPushDropsTheRedoList) {
    Stack stack(10);
    for (const auto* name : {"a", "b", "c"}) {
        Push(stack, name);
    }
    stack.Undo();
    stack.Undo();
    EXPECT_EQ(UndoNames(stack), (std::vector<std::string>{"a"}));
    // "c" was undone first and "b" went in front of it, so Redo brings "b" back first.
    EXPECT_EQ(RedoNames(stack), (std::vector<std::string>{"b", "c"}));
    stack.Redo();
    EXPECT_EQ(UndoNames(stack), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(RedoNames(stack), (std::vector<std::string>{"c"}));
    // Moving between the lists hands over ownership; no entry is destroyed until a push discards
    // the redo list.
    EXPECT_TRUE(destroyed.empty());
    Push(stack, "d");
    EXPECT_EQ(destroyed, (std::vector<std::string>{"c"}));
    EXPECT_EQ(stack.RedoSize(), 0u);
    EXPECT_EQ(UndoNames(stack), (std::vector<std::string>{"d", "b", "a"}));
}

TEST_F(UndoStackTest, EmptyListsRefuseToMove) {
    Stack stack(10);
    EXPECT_EQ(ThrownMessage([&] { stack.Undo(); }), "Assertion failed: !_undo.empty()");
    EXPECT_EQ(ThrownMessage([&] { stack.Redo(); }), "Assertion failed: !_redo.empty()");
}

TEST_F(UndoStackTest, ClearDestroysTheUndoListThenTheRedoListEachFromItsFront) {
    {
        Stack stack(10);
        for (const auto* name : {"a", "b", "c", "d"}) {
            Push(stack, name);
        }
        stack.Undo();
        stack.Undo();
        stack.Clear();
        // Before Clear the undo list was b, a and the redo list c, d, each from its front.
        EXPECT_EQ(destroyed, (std::vector<std::string>{"b", "a", "c", "d"}));
        EXPECT_EQ(stack.UndoSize() + stack.RedoSize(), 0u);
        Push(stack, "e");
    }
    // "e" was still on the stack at the end of the block, so the stack's destructor destroyed it.
    EXPECT_EQ(destroyed.back(), "e");
}

} // namespace
} // namespace Kor
