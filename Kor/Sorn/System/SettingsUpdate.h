#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Kor/Sorn/Descriptors/Settings/Scanner.h"
#include "Kor/Sorn/Settings/I18n.h"
#include "Kor/Sorn/Settings/Scanner.h"
#include "Kor/Sorn/Settings/Software.h"

namespace Kor::Sorn {

// Runs a command given as its argument vector and returns its exit status.
using CommandRunner = std::function<int(const std::vector<std::string>&)>;

// Merges a partial request into the stored settings through their member tables: what the request
// sets changes, numbers clamped to their setting's range; the camera and projector sections are
// not applied. A list over the bounds of Leaf.h refuses the update with nothing changed. The
// software preference comes last: when it fails, the rest of the request stays applied.
void UpdateSettings(Descriptors::Settings::Scanner& settings, const Settings::Scanner& request,
                    const CommandRunner& runner = {});

// Applies the major-update preference: the marker file on the system stands for a refusal of
// major updates. The preference is stored only when the marker was changed.
void UpdateSoftwareSettings(Descriptors::Settings::Software& settings, const std::optional<Settings::Software>& request,
                            const CommandRunner& runner = {});

// Switches the translation service to the language.
void SetLanguage(Settings::I18n::Language language);

// The file whose presence refuses major updates.
const std::string& MajorUpdateMarkerPath();

} // namespace Kor::Sorn
