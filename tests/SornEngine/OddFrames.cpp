#include "OddFrames.h"

#include <limits>
#include <utility>
#include <vector>

namespace Kor::Testing::OddFrames {

namespace {

using nlohmann::json;

template <typename T>
const T& Pick(std::mt19937_64& random, const std::vector<T>& items) {
    return items.at(std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(random));
}

// Values of every JSON type that are no task index.
std::vector<json> NoIndexes(std::int64_t fresh) {
    return {std::to_string(fresh), nullptr, true, false, json::array({fresh}), json::object(), json{{"Index", fresh}},
            // 2^63: one past the largest index.
            json(std::uint64_t{1} << 63U), std::numeric_limits<std::uint64_t>::max(), 1e30, -1e30, ""};
}

} // namespace

Index DrawIndex(std::mt19937_64& random, std::int64_t fresh, std::int64_t reserved) {
    Index index;
    const auto readable = [&](json value, std::int64_t number) {
        index.value = std::move(value);
        index.readable = true;
        index.number = number;
    };
    switch (std::uniform_int_distribution<int>(0, 6)(random)) {
    case 0:
        index.present = false;
        break;
    case 1:
        readable(fresh, fresh);
        break;
    case 2:
        // Negative indexes are task indexes like any other.
        readable(-fresh, -fresh);
        break;
    case 3:
        readable(static_cast<double>(fresh) + 0.5, fresh);
        break;
    case 4:
        readable(reserved, reserved);
        break;
    default:
        index.value = Pick(random, NoIndexes(fresh));
        break;
    }
    return index;
}

Type DrawType(std::mt19937_64& random) {
    Type type;
    switch (std::uniform_int_distribution<int>(0, 5)(random)) {
    case 0:
    case 1:
        type.value = "Slow";
        type.kind = Type::Kind::Relayed;
        break;
    case 2:
        type.value = "ListProjects";
        type.kind = Type::Kind::Local;
        break;
    case 3:
        type.value = Pick<json>(random, {"NoSuchTask", "", "slow", "Slow\n[E] forged line"});
        type.kind = Type::Kind::Unknown;
        break;
    case 4:
        type.present = false;
        break;
    default:
        type.value = Pick<json>(random, {nullptr, 5, true, json::array({"Slow"}), json::object(), 7.5});
        break;
    }
    return type;
}

json TaskFrame(const Index& index, const Type& type, const json& input) {
    json task = json::object();
    if (index.present) {
        task["Index"] = index.value;
    }
    if (type.present) {
        task["Type"] = type.value;
    }
    task["Input"] = input;
    return task;
}

json DrawCancelEntry(std::mt19937_64& random, std::int64_t fresh, std::int64_t reserved) {
    switch (std::uniform_int_distribution<int>(0, 4)(random)) {
    case 0:
        return {{"Index", reserved}, {"Type", "Slow"}};
    case 1:
        return {{"Index", Pick(random, NoIndexes(fresh))}, {"Type", "Slow"}};
    case 2:
        return {{"Type", "Slow"}};
    case 3:
        return Pick<json>(random, {nullptr, 7, "7", json::array({7}), json::object()});
    default:
        return {{"Index", fresh}, {"Type", Pick<json>(random, {nullptr, 5, "Slow"})}};
    }
}

json DrawBufferHeader(std::mt19937_64& random, std::int64_t index) {
    json header = {{"Index", 0}, {"Size", 4}, {"Task", {{"Index", index}, {"Type", "TakeUpload"}}}};
    switch (std::uniform_int_distribution<int>(0, 5)(random)) {
    case 0:
        header["Size"] = Pick<json>(random, {-1, "4", nullptr, 4.5, json(std::uint64_t{1} << 63U), 1e30});
        break;
    case 1:
        header["Task"] = Pick<json>(random, {nullptr, 7, "7", json::array(), json::object()});
        break;
    case 2:
        header["Task"]["Index"] = Pick(random, NoIndexes(index));
        break;
    case 3:
        header.erase("Size");
        break;
    case 4:
        header.erase("Task");
        break;
    default:
        header["Index"] = Pick<json>(random, {-1, "0", nullptr, 1e30});
        break;
    }
    return header;
}

} // namespace Kor::Testing::OddFrames
