#include "utils/http_client.hpp"

#include <fmt/format.h>

#include <strings.h>

#include <algorithm>
#include <optional>

#include "utils/network_module.hpp"
#include "utils/proxy.hpp"
#include "utils/terminal_text.hpp"
#include "utils/url.hpp"

namespace morvalen::utils {

namespace {

constexpr int kMaxRedirects = 10;

std::string methodName(const std::string& method) {
    std::string out;
    for (std::size_t i = 0; i < method.size(); ++i) {
        out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                        : std::tolower(static_cast<unsigned char>(method[i])));
    }
    return out;
}

// The address may come from the service (a redirect) and may carry a
// password (the endpoint): it is shown without either danger.
std::string transportError(const HttpRequest& request, const std::string& reason) {
    return fmt::format("{} \"{}\": {}", methodName(request.method), ForTerminal(RedactPassword(request.url)),
                       ForTerminal(reason));
}

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Same host, or a subdomain of it; ports do not count.
bool mayReceiveCredentials(const std::string& originalHost, const std::string& newHost) {
    return newHost == originalHost || newHost.ends_with("." + originalHost);
}

// A header whose name or value holds a control character would split the
// request (a line feed starts a new header line); such a request is never sent.
bool isValidHeaderText(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

// The last Location header of the answer, if any.
std::string locationOf(const net::ExchangeResult& answer) {
    std::string location;
    for (const auto& line : answer.headerLines) {
        if (auto value = LocationFromHeaderLine(line)) location = std::move(*value);
    }
    return location;
}

}  // namespace

std::optional<std::string> LocationFromHeaderLine(std::string_view line) {
    constexpr std::string_view kName = "location:";
    if (line.size() < kName.size() || strncasecmp(line.data(), kName.data(), kName.size()) != 0) return std::nullopt;
    std::string_view value = line.substr(kName.size());
    constexpr std::string_view kBlank = " \t\r\n";
    const auto begin = value.find_first_not_of(kBlank);
    if (begin == std::string_view::npos) return std::string();
    return std::string(value.substr(begin, value.find_last_not_of(kBlank) - begin + 1));
}

std::string ResolveLocation(const std::string& base, const std::string& location) {
    auto module = LoadNetworkModule();
    return module ? (*module)->ResolveLocation(base, location) : std::string();
}

HttpClient::HttpClient(Environment env, std::string userAgent)
    : env_(std::move(env)), userAgent_(std::move(userAgent)) {}

HttpClient::~HttpClient() = default;

std::expected<net::ExchangeResult, std::string> HttpClient::once(const HttpRequest& request) {
    auto parts = ParseHttpUrl(request.url);
    if (!parts) return std::unexpected(transportError(request, parts.error()));
    for (const auto& [name, value] : request.headers) {
        if (!isValidHeaderText(name) || !isValidHeaderText(value))
            return std::unexpected(
                transportError(request, fmt::format("net/http: invalid header field for \"{}\"", name)));
    }
    if (!transport_) {
        auto module = LoadNetworkModule();
        if (!module) return std::unexpected(module.error());
        module_ = *module;
        transport_ = module_->NewTransport();
    }
    const net::Exchange exchange{
        .method = request.method,
        .url = request.url,
        .headers = request.headers,
        .body = request.body,
        .userAgent = userAgent_,
        // The proxy is chosen here so the rules hold whatever libcurl's defaults.
        .proxy = ProxyFor(*parts, env_).value_or(""),
        .caFile = env_.Get("SSL_CERT_FILE"),
        .caDir = env_.Get("SSL_CERT_DIR"),
        .https = parts->scheme == "https",
        .hostAndPort = parts->host + ":" + parts->port,
    };
    auto answer = transport_->Do(exchange);
    if (!answer) return std::unexpected(transportError(request, answer.error()));
    return answer;
}

std::expected<HttpResponse, std::string> HttpClient::Do(HttpRequest request) {
    const auto original = ParseHttpUrl(request.url);
    bool sendCredentials = true;
    // Once the chain started on https, the token never travels in clear text.
    const bool startedOnHttps = original && original->scheme == "https";
    for (int redirects = 0;; ++redirects) {
        auto response = once(request);
        if (!response) return std::unexpected(response.error());
        const std::string location = locationOf(*response);
        if (!isRedirect(response->status) || location.empty())
            return HttpResponse{response->status, std::move(response->body)};
        if (redirects + 1 >= kMaxRedirects)
            return std::unexpected(transportError(request, "stopped after 10 redirects"));

        std::string next = module_->ResolveLocation(request.url, location);
        if (next.empty())
            return std::unexpected(transportError(request, "failed to parse Location header " + location));
        if (response->status == 301 || response->status == 302 || response->status == 303) {
            if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
            request.body.clear();
            std::erase_if(request.headers,
                          [](const auto& h) { return strcasecmp(h.first.c_str(), "Content-Type") == 0; });
        }
        auto nextParts = ParseHttpUrl(next);
        if (sendCredentials && original && nextParts &&
            (!mayReceiveCredentials(original->host, nextParts->host) ||
             (startedOnHttps && nextParts->scheme != "https"))) {
            sendCredentials = false;
        }
        if (!sendCredentials) {
            std::erase_if(request.headers,
                          [](const auto& h) { return strcasecmp(h.first.c_str(), "Authorization") == 0; });
        }
        request.url = next;
    }
}

}  // namespace morvalen::utils
