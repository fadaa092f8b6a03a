/*
 * Answers lookups on the settings record, treating an absent application map like an empty one.
 */
#include "profiler/records.hpp"

#include "utils/terminal_text.hpp"
#include "utils/url.hpp"

namespace morvalen::profiler {

std::string Settings::Endpoint() const { return EndpointBase.empty() ? kDefaultEndpoint : EndpointBase; }

std::string Settings::ShownEndpoint() const { return utils::ForTerminal(utils::RedactPassword(Endpoint())); }

// The result points into Applications, so it must not outlive that entry; null means the name is
// unknown.
const Application* Settings::FindApplication(const std::string& name) const {
    if (!Applications) return nullptr;
    auto it = Applications->find(name);
    return it == Applications->end() ? nullptr : &it->second;
}

// Names come out in the map's sorted order.
std::vector<std::string> Settings::ProjectNames() const {
    std::vector<std::string> names;
    if (Applications) {
        for (const auto& [name, app] : *Applications) names.push_back(name);
    }
    return names;
}

}  // namespace morvalen::profiler
