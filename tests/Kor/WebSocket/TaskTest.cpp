/*
 * Pins down how a Task behaves as a typed layer over a JSON value: building, reading, typed Input
 * and Output, moving and index conversion. The tests put raw JSON under a key with operator[] and
 * read it back through the accessors, which shows where these fall back to a default and where
 * they throw. ErrorOf turns a throw into the JSON library's own text, so those expectations depend
 * on the library's exact wording. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "Kor/Core/Exception.h"
#include "Kor/WebSocket/Task.h"

namespace {

using Kor::WebSocket::Progress;
using Kor::WebSocket::Task;
using Kor::WebSocket::TaskState;
using nlohmann::json;

// The text of the JSON library's exception thrown by the call.
template <typename Call>
std::string ErrorOf(Call&& call) {
    try {
        call();
    } catch (const json::exception& exception) {
        // Only the library's exceptions become text; one of another type passes through and fails
        // the test.
        return exception.what();
    }
    // A call that should have thrown but did not shows up as a mismatch of texts.
    return "no error";
}

TEST(Task, ConstructedTaskIsExactlyIndexAndType) {
    EXPECT_EQ(Task(7, "Echo").dump(), R"({"Index":7,"Type":"Echo"})");

    // A default Task is JSON null, and the first setter turns it into an object.
    Task video;
    EXPECT_TRUE(video.is_null());
    video.SetIndex(-1);
    video.SetType("Video");
    EXPECT_EQ(video.dump(), R"({"Index":-1,"Type":"Video"})");
    EXPECT_EQ(video.Index(), -1);
    EXPECT_EQ(video.Type(), "Video");
}

TEST(Task, StatesTravelByExactName) {
    // Matching is by exact string: other letter case, a number, null and an object read as None
    // instead of throwing.
    const std::pair<json, TaskState> cases[] = {
        {"Completed", TaskState::Completed}, {"Disconnected", TaskState::Disconnected},
        {"completed", TaskState::None},      {4, TaskState::None},
        {nullptr, TaskState::None},          {json::object(), TaskState::None},
    };
    for (const auto& [name, state] : cases) {
        Task task(1, "X");
        task["State"] = name;
        EXPECT_EQ(task.State(), state) << name;
    }
    EXPECT_EQ(Task(1, "X").State(), TaskState::None);
    EXPECT_EQ(json(TaskState::Cancelled), "Cancelled");
    // A value without a name of its own is written as "None", not as its number.
    EXPECT_EQ(json(static_cast<TaskState>(9)), "None");
}

TEST(Task, OptionalAccessorsOfAbsentKeysAndNonObjects) {
    // On a value that is not an object these accessors return their empty defaults, as they do for
    // an absent key.
    const Task array(json::array({1, 2}));
    EXPECT_EQ(array.State(), TaskState::None);
    EXPECT_EQ(array.Error(), "");
    EXPECT_TRUE(array.Progress().empty());
    EXPECT_EQ(Task(1, "X").Error(), "");
}

TEST(Task, AccessorErrorsAreTheJsonLibrarysTexts) {
    // Error and Progress are lenient about absence only: a key that is present with the wrong type
    // throws.
    Task wrongError(1, "X");
    wrongError["Error"] = 5;
    Task arrayProgress(1, "X");
    arrayProgress["Progress"] = json::array();
    Task noStep(1, "X");
    noStep["Progress"] = {{"X", {{"current", 1}, {"total", 2}}}};
    Task noType;
    noType.SetIndex(1);

    EXPECT_EQ(ErrorOf([&] { wrongError.Error(); }), "[json.exception.type_error.302] type must be string, but is number");
    EXPECT_EQ(ErrorOf([&] { noType.Type(); }), "[json.exception.out_of_range.403] key 'Type' not found");
    EXPECT_EQ(ErrorOf([&] { arrayProgress.Progress(); }),
              "[json.exception.type_error.302] type must be object, but is array");
    EXPECT_EQ(ErrorOf([&] { noStep.Progress(); }), "[json.exception.out_of_range.403] key 'step' not found");
    EXPECT_EQ(ErrorOf([&] { Task(json("text")).SetIndex(1); }),
              "[json.exception.type_error.305] cannot use operator[] with a string argument with string");
}

TEST(Task, ProgressReadsEveryNamedStep) {
    Task task(1, "X");
    // Numbers are converted, so 2.9 is cut to 2 and true counts as 1; the unknown key "extra" is
    // ignored.
    task["Progress"] = {{"X", {{"current", 2.9}, {"total", true}, {"step", "a"}, {"extra", 1}}},
                        {"Y", {{"current", 1}, {"total", 3}, {"step", "b"}}}};
    const auto progress = task.Progress();
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress.at("X"), (Progress{2, 1, "a"}));
    EXPECT_EQ(progress.at("Y"), (Progress{1, 3, "b"}));
    EXPECT_EQ(json(Progress{1, 3, "b"}).dump(), R"({"current":1,"step":"b","total":3})");
}

struct Payload {
    int count = 4;
    std::string name = "default";
};
void to_json(json& target, const Payload& payload) { target = {{"count", payload.count}, {"name", payload.name}}; }
// Absent keys leave the member as it was, so {"count": 2} read into a new Payload gives 2 and
// "default".
void from_json(const json& source, Payload& payload) {
    if (source.contains("count")) {
        payload.count = source.at("count").get<int>();
    }
    if (source.contains("name")) {
        payload.name = source.at("name").get<std::string>();
    }
}

TEST(Task, TypedInputAndOutput) {
    Task task(1, "X");
    const Payload fallback{9, "fallback"};
    EXPECT_EQ(task.InputOr(fallback).name, "fallback");

    task["Input"] = {{"count", 2}};
    const auto input = task.InputOr(fallback);
    EXPECT_EQ(input.count, 2);
    EXPECT_EQ(input.name, "default");  // a present input never consults the fallback

    task.SetOutput(Payload{1, "a"});
    // A second SetOutput replaces the first value whole.
    task.SetOutput(Payload{2, "b"});
    EXPECT_EQ(task.Output<Payload>().name, "b");
    // Unlike InputOr, Input has no fallback and throws when the key is absent.
    EXPECT_EQ(ErrorOf([&] { Task(1, "X").Input<Payload>(); }), "[json.exception.out_of_range.403] key 'Input' not found");
}

TEST(Task, MovedFromTaskIsNull) {
    Task source(3, "X");
    Task target(std::move(source));
    EXPECT_TRUE(source.is_null());
    EXPECT_EQ(source.State(), TaskState::None);
    EXPECT_EQ(source.Error(), "");
    // Type reads with at(), which reports a type error on null, not the missing key it reports on
    // an object.
    EXPECT_EQ(ErrorOf([&] { source.Type(); }), "[json.exception.type_error.304] cannot use at() with null");

    Task assigned;
    assigned = std::move(target);
    EXPECT_TRUE(target.is_null());
    EXPECT_EQ(assigned, Task(3, "X"));
}

TEST(Task, IndexAcceptsAnyNumberButRefusesWhatDoesNotFit) {
    Task task;
    task["Index"] = 12.7;
    EXPECT_EQ(task.Index(), 12);
    task["Index"] = 1e300;
    EXPECT_THROW(task.Index(), json::out_of_range);
    // 2^63 is one more than the largest signed 64-bit integer, so it has to be refused, not
    // wrapped to a negative index.
    task["Index"] = std::uint64_t(1) << 63;
    EXPECT_THROW(task.Index(), json::out_of_range);
    task["Index"] = "1";
    EXPECT_THROW(task.Index(), json::type_error);
}

} // namespace
