/*
 * Holds the non-template helpers behind the group templates: one logs values that cannot be
 * stored, and the others check the shape and size of JSON entries. The checks throw errors that
 * name the setting's key, and CheckListBounds runs before a list is converted, so a refused list
 * leaves the setting unchanged.
 */
#include "Kor/Sorn/Descriptors/Settings/Aggregate.h"

#include <string>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"

namespace Kor::Sorn::Descriptors::Settings {

void LogUnstorableSetting(const char* key, double value) {
    LOG(WARNING) << "The setting \"" << key << "\" holds " << value
                 << ", which the settings file cannot store; its default is stored in its place.";
}

std::string KindOf(const json& value) {
    const std::string kind = value.type_name();
    // Of the JSON type names, only these two start with a vowel.
    return (kind == "array" || kind == "object" ? "an " : "a ") + kind;
}

void RequireGroupEntry(const char* key, const json& entry) {
    if (!entry.is_object() && !entry.is_null()) {
        KOR_THROW("The settings section \"" + std::string(key) + "\" is " + KindOf(entry) + ", not an object.");
    }
}

void CheckListBounds(const char* key, const json& entry) {
    // Other kinds pass here and are left to the conversion that follows.
    if (!entry.is_array()) {
        return;
    }
    if (entry.size() > MaximumListLength) {
        KOR_THROW("The setting \"" + std::string(key) + "\" lists " + std::to_string(entry.size()) +
                  " entries; at most " + std::to_string(MaximumListLength) + " are allowed.");
    }
    for (const json& element : entry) {
        // Length counts bytes, not characters: 256 pass, 257 are refused.
        if (element.is_string() && element.get_ref<const std::string&>().size() > MaximumTextLength) {
            KOR_THROW("An entry of the setting \"" + std::string(key) + "\" is " +
                      std::to_string(element.get_ref<const std::string&>().size()) + " bytes long; at most " +
                      std::to_string(MaximumTextLength) + " are allowed.");
        }
    }
}

} // namespace Kor::Sorn::Descriptors::Settings
