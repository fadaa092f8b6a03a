/*
 * Joins endpoint, "/o/" and project into a page address without a trailing slash, so whatever is
 * appended must bring its own; the endpoint goes in unchanged.
 */
#include "profiler/links.hpp"

#include "utils/terminal_text.hpp"
#include "utils/url.hpp"

namespace morvalen::profiler {

std::string ProjectPage(std::string_view endpoint, std::string_view project) {
    return std::string(endpoint) + "/o/" + utils::ForTerminal(project);
}

std::string ProjectPage(std::string_view endpoint, const Application& application) {
    return std::string(endpoint) + "/o/" + utils::PathEscape(application.Organization) + "/" +
           utils::PathEscape(application.Name);
}

}  // namespace morvalen::profiler
