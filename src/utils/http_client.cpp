#include "utils/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "utils/http_trace.hpp"
#include "utils/network_module.hpp"
#include "utils/proxy.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"
#include "utils/url.hpp"

namespace morvalen::utils {

namespace {

constexpr int kMaxRedirects = 10;

std::string methodName(const std::string& method) {
    std::string out;
    for (std::size_t i = 0; i < method.size(); ++i) {
        out += i == 0 ? ToUpperAscii(method[i]) : ToLowerAscii(method[i]);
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

// The reason phrase of a status line such as "HTTP/1.1 404 Not Found".
std::string reasonOf(std::string_view statusLine) {
    const std::string_view status = Trim(statusLine);
    const auto code = status.find(' ');
    const auto reason = code == std::string_view::npos ? code : status.find(' ', code + 1);
    return reason == std::string_view::npos ? "" : std::string(Trim(status.substr(reason)));
}

HttpResponse responseFrom(net::ExchangeResult answer, std::string proxy) {
    HttpResponse response;
    response.status = answer.status;
    response.body = std::move(answer.body);
    response.reusedConnection = answer.reusedConnection;
    response.proxy = std::move(proxy);
    response.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(answer.elapsed);
    for (const auto& line : answer.headerLines) {
        if (line.starts_with("HTTP/")) {
            response.reason = reasonOf(line);
        } else if (auto header = HeaderFromLine(line)) {
            response.headers.push_back(std::move(*header));
        }
    }
    return response;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> HeaderFromLine(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))};
}

std::string HttpResponse::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (EqualFoldAscii(key, name)) return value;
    }
    return "";
}

bool HasHashLinks(const std::string& directory) {
    auto isHashName = [](std::string_view name) {
        constexpr std::size_t kHashDigits = 8;
        if (name.size() < kHashDigits + 2 || name[kHashDigits] != '.') return false;
        const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
        const auto isHex = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
        const std::string_view hash = name.substr(0, kHashDigits), sequence = name.substr(kHashDigits + 1);
        return std::all_of(hash.begin(), hash.end(), isHex) && std::all_of(sequence.begin(), sequence.end(), isDigit);
    };
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        if (isHashName(it->path().filename().string())) return true;
    }
    return false;
}

TrustStore ChooseTrustStore(const Environment& env, const net::SystemTrust& system) {
    const std::string file = env.Get("SSL_CERT_FILE"), directory = env.Get("SSL_CERT_DIR");
    if (!file.empty() || !directory.empty()) {
        std::vector<std::string> named;
        if (!file.empty()) named.push_back("SSL_CERT_FILE " + file);
        if (!directory.empty()) named.push_back("SSL_CERT_DIR " + directory);
        return {file.empty() ? system.bundle : file, directory.empty() ? system.directory : directory,
                Join(named, ", ")};
    }
    if (!system.directory.empty() && HasHashLinks(system.directory))
        return {"", system.directory, "system roots (directory " + system.directory + ")"};
    if (!system.bundle.empty()) return {system.bundle, system.directory, "system roots (bundle " + system.bundle + ")"};
    if (!system.directory.empty()) return {"", system.directory, "system roots (directory " + system.directory + ")"};
    return {"", "", "system roots"};  // the platform names none: nothing verifies
}

std::string ResolveLocation(const std::string& base, const std::string& location) {
    auto module = LoadNetworkModule();
    return module ? (*module)->ResolveLocation(base, location) : std::string();
}

std::expected<std::unique_ptr<net::Transport>, std::string> NetworkModuleTransport() {
    auto module = LoadNetworkModule();
    if (!module) return std::unexpected(module.error());
    return (*module)->NewTransport();
}

NetworkAccess ModuleNetworkAccess() {
    return {
        .transports = NetworkModuleTransport,
        // Without the module a request fails before it needs a trust store,
        // so a system store left unnamed only ever shows in a plan.
        .systemTrust =
            [] {
                auto module = LoadNetworkModule();
                return module ? (*module)->SystemTrustStore() : net::SystemTrust{};
            },
        .resolveLocation = ResolveLocation,
    };
}

HttpClient::HttpClient(Environment env, std::string userAgent, NetworkAccess network)
    : env_(std::move(env)), userAgent_(std::move(userAgent)), network_(std::move(network)) {}

HttpClient::~HttpClient() = default;

const TrustStore& HttpClient::trustStore() const {
    if (!trust_) trust_ = ChooseTrustStore(env_, network_.systemTrust());
    return *trust_;
}

std::expected<ConnectionPlan, std::string> HttpClient::Plan(const std::string& url) const {
    auto parts = ParseHttpUrl(url);
    if (!parts) return std::unexpected(parts.error());
    auto [proxy, directReason] = ChooseProxy(*parts, env_);
    return ConnectionPlan{std::move(proxy), std::move(directReason), trustStore()};
}

void HttpClient::Note(const std::string& text) const {
    if (trace_ != nullptr) trace_->Note(text);
}

std::expected<HttpResponse, std::string> HttpClient::once(const HttpRequest& request,
                                                          std::chrono::milliseconds timeLimit) {
    auto parts = ParseHttpUrl(request.url);
    if (!parts) return std::unexpected(transportError(request, parts.error()));
    for (const auto& [name, value] : request.headers) {
        if (!isValidHeaderText(name) || !isValidHeaderText(value))
            return std::unexpected(
                transportError(request, fmt::format("net/http: invalid header field for \"{}\"", name)));
    }
    if (!transport_) {
        auto transport = network_.transports();
        if (!transport) return std::unexpected(transport.error());
        transport_ = std::move(*transport);
    }
    auto plan = Plan(request.url);
    if (!plan) return std::unexpected(transportError(request, plan.error()));
    // The proxy is chosen here so the rules hold whatever libcurl's defaults.
    std::string proxy = plan->proxy.value_or("");
    const net::Exchange exchange{
        .method = request.method,
        .url = request.url,
        .headers = request.headers,
        .body = request.body,
        .userAgent = userAgent_,
        .proxy = proxy,
        .caFile = plan->trust.caFile,
        .caDir = plan->trust.caDirectory,
        .https = parts->scheme == "https",
        .hostAndPort = parts->host + ":" + parts->port,
        .timeLimit = timeLimit,
        .limits = limits_,
    };
    auto answer = transport_->Do(exchange);
    if (!answer) return std::unexpected(transportError(request, answer.error()));
    return responseFrom(std::move(*answer), std::move(proxy));
}

std::expected<HttpResponse, std::string> HttpClient::Do(HttpRequest request) {
    const auto original = ParseHttpUrl(request.url);
    bool sendCredentials = true;
    // Once the chain started on https, the token never travels in clear text.
    const bool startedOnHttps = original && original->scheme == "https";
    std::string_view withheld;  // why the Authorization header is no longer sent
    auto fail = [this](std::string error) -> std::expected<HttpResponse, std::string> {
        if (trace_ != nullptr) trace_->Failure(error);
        return std::unexpected(std::move(error));
    };
    // Each exchange gets the whole limit, and no redirect is followed once it has passed.
    const auto deadline = std::chrono::steady_clock::now() + timeLimit_;
    for (int redirects = 0;; ++redirects) {
        if (redirects > 0 && timeLimit_.count() > 0 && std::chrono::steady_clock::now() >= deadline)
            return fail(transportError(request, net::NoAnswerWithin(timeLimit_)));
        if (trace_ != nullptr) trace_->Request(request, userAgent_);
        auto response = once(request, timeLimit_);
        if (!response) return fail(response.error());
        response->credentialsWithheld = !sendCredentials;
        if (trace_ != nullptr) trace_->Response(*response);
        const std::string location = response->Header("Location");
        if (!isRedirect(response->status) || location.empty()) return response;
        if (redirects + 1 >= kMaxRedirects) return fail(transportError(request, "stopped after 10 redirects"));

        std::string next = network_.resolveLocation(request.url, location);
        if (next.empty()) return fail(transportError(request, "failed to parse Location header " + location));
        if (response->status == 301 || response->status == 302 || response->status == 303) {
            if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
            request.body.clear();
            std::erase_if(request.headers, [](const auto& h) { return EqualFoldAscii(h.first, "Content-Type"); });
        }
        auto nextParts = ParseHttpUrl(next);
        if (sendCredentials && original && nextParts) {
            if (!mayReceiveCredentials(original->host, nextParts->host)) {
                withheld = "to another host";
            } else if (startedOnHttps && nextParts->scheme != "https") {
                withheld = "over plain http";  // the same host, but the token would travel unencrypted
            }
            sendCredentials = withheld.empty();
        }
        if (!sendCredentials) {
            std::erase_if(request.headers, [](const auto& h) { return EqualFoldAscii(h.first, "Authorization"); });
        }
        if (trace_ != nullptr) trace_->Redirect(next, sendCredentials ? "" : withheld);
        request.url = next;
    }
}

}  // namespace morvalen::utils
