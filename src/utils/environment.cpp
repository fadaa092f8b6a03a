/*
 * Copies the process environment into a list of entries and searches or trims that copy, so Unset
 * leaves the process's own variables alone.
 */
#include "utils/environment.hpp"

#include <algorithm>

extern char** environ;

namespace morvalen::utils {

namespace {

bool hasName(std::string_view entry, std::string_view name) {
    // The size check keeps the index in range, and the '=' stops "PATH" from matching "PATHEXT=x".
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

Environment Environment::FromProcess() {
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
    return Environment(std::move(entries));
}

std::optional<std::string> Environment::Lookup(std::string_view name) const {
    for (const auto& entry : entries_) {
        if (hasName(entry, name)) return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

void Environment::Unset(std::string_view name) {
    // Removes duplicates too, or Lookup would then find the next one.
    std::erase_if(entries_, [name](const std::string& entry) { return hasName(entry, name); });
}

}  // namespace morvalen::utils
