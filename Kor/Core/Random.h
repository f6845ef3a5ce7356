#pragma once

#include <random>

// Random engines that every thread owns for itself, so no engine is ever shared and no lock is
// needed. They cannot be seeded: each thread (and each source file) starts from fresh entropy.
namespace Kor::Random {
namespace {

thread_local std::random_device seed("default");

namespace Standard {
thread_local std::minstd_rand engine([] {
    const auto value = static_cast<std::uint_fast32_t>(seed() % 2147483647u);
    return value == 0 ? 1u : value;
}());
} // namespace Standard

namespace Twister {
thread_local std::mt19937 engine(static_cast<std::mt19937::result_type>(seed()));
} // namespace Twister

namespace Twister64 {
thread_local std::mt19937_64 engine(static_cast<std::mt19937_64::result_type>(seed()));
} // namespace Twister64

} // namespace
} // namespace Kor::Random
