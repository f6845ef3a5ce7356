#pragma once

#include <cstddef>
#include <string>

namespace Kor {

// The most bytes of a JSON file that a reader hands the parser: its first value with the blanks
// before it. The files the system reads weigh far less: a project file of a thousand aligned
// scans, the largest of them, holds under 1 MB, and settings, cards and calibration results a
// few kilobytes. A longer value is refused before anything of it is built; one within the bound
// costs what the parser builds of it, at most about thirty times its text (16 MiB of empty
// objects take 440 MiB).
constexpr std::size_t maximumJsonFileSize = std::size_t{16} << 20;

// The refusal of a JSON file, named by its path, that holds more than maximumJsonFileSize bytes.
std::string JsonFileTooLarge(const std::string& path);

} // namespace Kor
