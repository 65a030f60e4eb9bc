#pragma once
// Names that no other test run uses: volumes, tables, agents.

#include <random>
#include <string>

namespace testsupport {

inline std::string RandomHex(size_t n) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "0123456789abcdef"[rng() % 16];
    return s;
}

}  // namespace testsupport
