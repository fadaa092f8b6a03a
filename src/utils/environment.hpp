#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvalen::utils {

// A process environment as "NAME=value" entries. Handlers read variables
// through it instead of getenv, so tests can hand them any environment.
class Environment {
public:
    Environment() = default;
    explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}

    static Environment FromProcess();

    // The value of the first entry named `name`, as getenv would find it.
    [[nodiscard]] std::optional<std::string> Lookup(std::string_view name) const;
    // The value, or the empty string when unset.
    [[nodiscard]] std::string Get(std::string_view name) const { return Lookup(name).value_or(""); }

    void Unset(std::string_view name);

    [[nodiscard]] const std::vector<std::string>& Entries() const { return entries_; }

private:
    std::vector<std::string> entries_;
};

}  // namespace morvalen::utils
