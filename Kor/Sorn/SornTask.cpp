/*
 * Builds the name tables behind SornTask::Name and Message::String. The task list is expanded
 * twice, into numbers and into names, and a compile-time check ties each number to its position.
 */
#include "Kor/Sorn/SornTask.h"

#include <array>
#include <cstddef>
#include <iterator>

namespace Kor::Sorn {

namespace SornTask {
namespace {

#define KOR_SORN_TASK_NUMBER(name, number) number,
constexpr int numbers[] = {KOR_SORN_TASKS(KOR_SORN_TASK_NUMBER)};
#undef KOR_SORN_TASK_NUMBER

constexpr bool CountsUpFromZero() {
    for (std::size_t position = 0; position < std::size(numbers); ++position) {
        if (numbers[position] != static_cast<int>(position)) {
            return false;
        }
    }
    return true;
}
static_assert(CountsUpFromZero(), "The task numbers must count up from 0 without a gap.");

#define KOR_SORN_TASK_NAME(name, number) #name,
const std::array<std::string, std::size(numbers)> name{KOR_SORN_TASKS(KOR_SORN_TASK_NAME)};
#undef KOR_SORN_TASK_NAME

} // namespace

// A negative value becomes a huge index in the cast, so at() rejects it too.
const std::string& Name(Type type) { return name.at(static_cast<std::size_t>(static_cast<int>(type))); }

} // namespace SornTask

namespace Message {
namespace {

// Positions must match the numbers of Message::Type.
const std::array<std::string, 1> name{"HasTurntable"};

} // namespace

const std::string& String(Type type) { return name.at(static_cast<std::size_t>(static_cast<int>(type))); }

} // namespace Message

} // namespace Kor::Sorn
