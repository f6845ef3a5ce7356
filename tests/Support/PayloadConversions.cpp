/*
 * Compares JSON values strictly, runs calls so that their exceptions become plain data, and makes
 * test names. SameJson first rejects unequal values, then walks both sides for differing number
 * kinds.
 */
#include "Support/PayloadConversions.h"

#include <cctype>
#include <stdexcept>

namespace Kor::Testing {
namespace {

// Which family of JSON values a value belongs to; integers and unsigned numbers are one family.
int Family(const json& value) {
    return value.is_number_integer() ? static_cast<int>(json::value_t::number_integer) : static_cast<int>(value.type());
}

} // namespace

bool SameJson(const json& left, const json& right) {
    // The library's == finds 3 equal to 3.0, which only Family tells apart. Once this check
    // passes, both sides have the same keys and lengths, so the look-ups below cannot miss.
    if (Family(left) != Family(right) || left != right) {
        return false;
    }
    if (left.is_object()) {
        for (const auto& [key, value] : left.items()) {
            if (!SameJson(value, right.at(key))) {
                return false;
            }
        }
    } else if (left.is_array()) {
        for (std::size_t i = 0; i < left.size(); ++i) {
            if (!SameJson(left[i], right[i])) {
                return false;
            }
        }
    }
    return true;
}

Outcome Attempt(const std::function<json()>& call) {
    try {
        // Other JSON exceptions, such as parse_error, derive from std::exception alone and end as
        // "other".
        return {"ok", "", call()};
    } catch (const json::type_error& error) {
        return {"type_error", error.what(), nullptr};
    } catch (const json::out_of_range& error) {
        return {"out_of_range", error.what(), nullptr};
    } catch (const std::runtime_error& error) {
        return {"runtime_error", error.what(), nullptr};
    } catch (const std::exception& error) {
        return {"other", error.what(), nullptr};
    }
}

std::string TestName(const std::string& type) {
    std::string name;
    for (const char c : type) {
        // A negative char would be undefined for isalnum, hence the cast.
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += c;
        }
    }
    return name;
}

} // namespace Kor::Testing
