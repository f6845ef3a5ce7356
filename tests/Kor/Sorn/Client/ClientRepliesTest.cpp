#include <exception>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "EngineProcess.h"
#include "Kor/Core/Exception.h"
#include "Support/PrivateNetwork.h"

namespace Kor::Testing {
namespace {

struct ReplyCase {
    std::string name;
    std::string task;
    // The scanner's answer: "Output" of a completed task, or none at all when null.
    nlohmann::json output;
    std::function<void(Sorn::Client&)> call;
    std::string error;  // the start of the error's text
};

std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Kor::Exception& error) {
        return error.Message();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no exception";
}

// Replies of the wrong shape are refused with the JSON library's errors, and a project reply that
// cannot be read leaves the mirror's project as it was.
TEST(ClientRepliesTest, RepliesOfTheWrongShapeAreRefusedCleanly) {
    using Client = Sorn::Client;
    const ReplyCase cases[] = {
        {"a completed reply without output", "ListProjects", nullptr, [](Client& c) { c.ListProjects(); },
         "[json.exception.out_of_range.403] key 'Output' not found"},
        {"project briefs that are not a list", "RemoveProjects", {{"index", 1}},
         [](Client& c) { c.RemoveProjects({7}); }, "[json.exception.type_error.302]"},
        {"scans that are not a list", "ListScans", {{"index", 1}}, [](Client& c) { c.ListScans(); },
         "[json.exception.type_error.302]"},
        {"a group named by a number", "NewGroup",
         {{"index", 0}, {"groups", nlohmann::json::array({{{"index", 1}, {"name", 5}}})}},
         [](Client& c) { c.NewGroup(0, "Late"); }, "[json.exception.type_error.302]"},
        {"an action list that is not a list", "UndoProjectActions", "none",
         [](Client& c) { c.UndoProjectActions(); }, "[json.exception.type_error.302]"},
        {"settings that are not an object", "ListSettings", "none", [](Client& c) { c.ListSettings(); },
         "[json.exception.type_error.304] cannot use at() with string"},
    };
    InPrivateNetwork([&] {
        LinkedScanner linked(EngineProcess::Link::Passthrough);
        auto& client = linked.client;
        client.NewProject("Replies");
        const auto mirror = client.Mirror();
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            auto frames = nlohmann::json::array();
            if (!row.output.is_null()) {
                nlohmann::json task{{"Index", 0}, {"Type", row.task}, {"State", "Completed"}, {"Output", row.output}};
                frames.push_back(nlohmann::json{{"Task", task}}.dump());
                // The scanner writes the index of the task it answers in place of this text.
                auto& text = frames.back().get_ref<std::string&>();
                text.replace(text.find("\"Index\":0"), 9, "\"Index\":$INDEX");
            }
            client.Call("ScriptNext", {{"type", row.task}, {"frames", frames}});

            const auto error = ErrorOf([&] { row.call(client); });
            EXPECT_EQ(error.rfind(row.error, 0), 0U) << error;
            EXPECT_EQ(client.Mirror(), mirror);
        }
    });
}

} // namespace
} // namespace Kor::Testing
