#pragma once

// Copy, move and destruction of a plain value type, declared in the class and defined out of
// line so that the shared library exports them, while they stay the member-wise defaults.
// Declaring any of them suppresses the implicit others, so all six go together and moves stay
// moves.

#define KOR_DECLARE_VALUE_MEMBERS(Name)                                                        \
    Name();                                                                                    \
    Name(const Name& other);                                                                   \
    Name(Name&& other) noexcept;                                                               \
    Name& operator=(const Name& other);                                                        \
    Name& operator=(Name&& other) noexcept;                                                    \
    ~Name();

// Type is the qualified name (Align::Fine::Transform), Name the class's own (Transform).
#define KOR_DEFINE_VALUE_MEMBERS(Type, Name)                                                   \
    Type::Name() = default;                                                                    \
    Type::Name(const Name& other) = default;                                                   \
    Type::Name(Name&& other) noexcept = default;                                               \
    Type& Type::operator=(const Name& other) = default;                                        \
    Type& Type::operator=(Name&& other) noexcept = default;                                    \
    Type::~Name() = default;
