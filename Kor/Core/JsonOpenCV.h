/*
 * Lets nlohmann::json convert a cv::Vec to and from a JSON array, one element per component.
 */
#pragma once

#include <opencv2/core/matx.hpp>

#include "Kor/Core/Json.h"

// cv::Vec travels as an array of its components in order.
namespace nlohmann {
template <typename T, int N>
struct adl_serializer<cv::Vec<T, N>> {
    static void to_json(json& target, const cv::Vec<T, N>& value) {
        target = json::array();
        for (int i = 0; i < N; ++i) {
            target.push_back(value[i]);
        }
    }
    static void from_json(const json& source, cv::Vec<T, N>& value) {
        // Filled aside first: at() throws for a missing element, and value then stays as it was.
        cv::Vec<T, N> result;
        for (int i = 0; i < N; ++i) {
            result[i] = Kor::Internal::Convert<T>(source.at(static_cast<std::size_t>(i)));
        }
        value = result;
    }
};
} // namespace nlohmann
