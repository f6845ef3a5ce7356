#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Kor::Sorn {

// The longest name, in bytes of UTF-8, that a request may give a project, a group or a scan: the
// length of one file-name component, so that every name can still become a file name. Stored
// projects are read whatever their names hold.
constexpr std::size_t maximumNameBytes = 255;

// Throws unless the name fits; kind says whose name it is ("project", "group", "scan").
void CheckName(const std::string& name, const std::string& kind);
// Throws unless the colour is empty or red, green, blue and alpha, each from 0 to 1.
void CheckColor(const std::vector<float>& color);

} // namespace Kor::Sorn
