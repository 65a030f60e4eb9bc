/*
 * Records each named variable on construction and restores it on destruction, so an instance must
 * exist before the test changes anything.
 */
#pragma once
// Environment variables a test changes, put back as they were when it ends.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class SavedEnv {
  public:
    explicit SavedEnv(std::vector<std::string> names) {
        for (auto& name : names) {
            const char* v = std::getenv(name.c_str());
            // nullopt means the variable was unset, which differs from set to ""; the destructor
            // unsets the first and restores the second.
            saved_.emplace_back(std::move(name), v != nullptr ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    ~SavedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
