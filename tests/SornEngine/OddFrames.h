#pragma once

#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

// Values for the fields of the frames that a user interface sends the engine, drawn from every
// JSON type and beyond what the fields take: what a careless or hostile interface may send. Each
// draw says what the engine can make of it, which decides what the engine owes the sender.

namespace Kor::Testing::OddFrames {

// A task's "Index". Readable: a JSON number whose integer part fits a task index (a float is
// read as its integer part); such an index is always fresh, as the caller gives it.
struct Index {
    bool present = true;
    nlohmann::json value;
    bool readable = false;
    // The index it is read as, when readable.
    std::int64_t number = 0;
};
// fresh: an index that no task used; reserved: one of the engine's own, 1000000000 or above.
Index DrawIndex(std::mt19937_64& random, std::int64_t fresh, std::int64_t reserved);

// A task's "Type": a type that the engine relays to the scanner, one it serves itself, one that
// nobody serves, or no string at all.
struct Type {
    bool present = true;
    nlohmann::json value;
    enum class Kind { Relayed, Local, Unknown, NoString } kind = Kind::NoString;
};
Type DrawType(std::mt19937_64& random);

// The "Task" object of a frame with these fields and the Input, which carries the tag.
nlohmann::json TaskFrame(const Index& index, const Type& type, const nlohmann::json& input);

// An entry of a "CancelTasks" list that names no task of the sender's: an index of another
// form, one of the engine's own, or none; or no object at all.
nlohmann::json DrawCancelEntry(std::mt19937_64& random, std::int64_t fresh, std::int64_t reserved);

// A "Buffer" header for a task that the sender does not run (index), with an odd "Size" or
// "Task" in most draws.
nlohmann::json DrawBufferHeader(std::mt19937_64& random, std::int64_t index);

} // namespace Kor::Testing::OddFrames
