#pragma once

// Sets or clears environment variables for the length of one test and puts
// back what was there before.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vuq::runtime {

class ScopedEnvironment {
  public:
    using Setting = std::pair<std::string, std::optional<std::string>>;

    // A value of nullopt unsets the variable.
    explicit ScopedEnvironment(std::vector<Setting> settings) {
        for (auto& [name, value] : settings) {
            const char* before = std::getenv(name.c_str());
            saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
            apply(name, value);
        }
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            apply(it->first, it->second);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    std::vector<Setting> saved_;
};

}  // namespace vuq::runtime
