#include <string>
#include <string_view>

#include "cli/flags.hpp"
#include "targets.hpp"
#include "utils/http_client.hpp"
#include "utils/proxy.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"
#include "utils/url.hpp"

namespace morvalen::fuzz {

// Lines: an address, then NO_PROXY, then the proxy variable.
int Url(const std::uint8_t* data, std::size_t size) {
    const auto lines = utils::Split(AsText(data, size), '\n');
    const std::string& url = lines[0];
    (void)utils::RedactPassword(url);
    (void)utils::PathEscape(url);
    (void)utils::QueryEscape(url);
    (void)utils::ForTerminal(url);
    auto parts = utils::ParseHttpUrl(url);
    if (!parts) return 0;
    std::vector<std::string> env;
    if (lines.size() > 1) env.push_back("NO_PROXY=" + lines[1]);
    if (lines.size() > 2) {
        env.push_back("HTTPS_PROXY=" + lines[2]);
        env.push_back("http_proxy=" + lines[2]);
    }
    (void)utils::ChooseProxy(*parts, utils::Environment(env));
    return 0;
}

// A header line as the server sent it; its value resolved against a fixed base.
int Location(const std::uint8_t* data, std::size_t size) {
    auto header = utils::HeaderFromLine(AsText(data, size));
    if (!header) return 0;
    const std::string next = utils::ResolveLocation("https://service.test/apps/api/cli-settings", header->second);
    if (!next.empty()) (void)utils::ParseHttpUrl(next);
    return 0;
}

// NUL-separated arguments for a flag set like the commands' (all three kinds,
// a choice, shorthands), bound to fields, parsed both interspersed and not.
int Flags(const std::uint8_t* data, std::size_t size) {
    const auto args = utils::Split(AsText(data, size), '\0');
    for (const bool interspersed : {true, false}) {
        std::int64_t sampling = 100, compareAfterMinutes = 90;
        bool output = false;
        std::string format = "text", description;
        cli::FlagSet flags;
        flags.Bind(&sampling, "sampling", 0, "");
        flags.Bind(&output, "output", 'o', "");
        flags.Bind(&format, "format", 0, {"text", "json"}, "");
        flags.Bind(&compareAfterMinutes, "compareAfterMinutes", 'm', "");
        flags.Bind(&description, "description", 'd', "");
        (void)flags.Parse(args, interspersed);
    }
    (void)cli::ParseIntText(AsText(data, size));
    (void)cli::ParseBoolText(AsText(data, size));
    return 0;
}

}  // namespace morvalen::fuzz
