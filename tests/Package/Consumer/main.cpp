// Reads a request payload through the library's conversions and writes it back.
#include <iostream>

#include <nlohmann/json.hpp>

#include "Kor/Sorn/Settings/Smooth.h"

int main() {
    const nlohmann::json input = nlohmann::json::parse(R"({"taubin": {"iterations": 3, "mu": -0.5}})");
    const nlohmann::json output = input.get<Kor::Sorn::Settings::Smooth>();
    std::cout << output.dump() << std::endl;
    return output == input ? 0 : 1;
}
