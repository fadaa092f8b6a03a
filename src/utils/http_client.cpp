/*
 * Sends HTTP requests through transports made on demand, follows redirects itself and decides for
 * each hop the proxy, the trust store and whether the Authorization header still goes along. A
 * request passes from Do or DoAll to follow, which loops over once; once checks the address and
 * headers, asks Plan for the route and hands one exchange to the lane's transport. DoAll runs
 * follow on several threads, one transport per thread. These threads share the client's settings
 * and its cached trust store without a lock, so both the transports and the trust store must be in
 * place before the threads start.
 */
#include "utils/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "utils/http_trace.hpp"
#include "utils/network_module.hpp"
#include "utils/proxy.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"
#include "utils/url.hpp"

namespace morvalen::utils {

namespace {

// Counts redirect answers: the tenth one fails, so a chain sends at most ten exchanges. The error
// text in follow spells the number out and must change with it.
constexpr int kMaxRedirects = 10;

// Gives the spelling used in error messages: "POST" becomes "Post".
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

// Other 3xx answers, such as 304, go back to the caller as they are.
bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Same host, or a subdomain of it; ports do not count.
bool mayReceiveCredentials(const std::string& originalHost, const std::string& newHost) {
    // The leading dot keeps the match on a label boundary: for "example.com", "api.example.com"
    // passes but "badexample.com" does not. It works one way only: a chain begun at the subdomain
    // may not pass credentials up to the parent.
    return newHost == originalHost || newHost.ends_with("." + originalHost);
}

// A header whose name or value holds a control character would split the
// request (a line feed starts a new header line); such a request is never sent.
bool isValidHeaderText(std::string_view text) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, compare
    // below 0x20 and be refused. Tab is the one control character let through.
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

// The reason phrase of a status line such as "HTTP/1.1 404 Not Found".
std::string reasonOf(std::string_view statusLine) {
    // In "HTTP/1.1 404 Not Found" the spaces at 8 and 12 enclose the code, and what follows is the
    // reason. "HTTP/2 200" has no second space and gives an empty reason.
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
        // Tested before the split at a colon, since a reason phrase may hold one and would then
        // pass for a header. With several status lines the last one's reason stays.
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

// A missing header and one with an empty value look the same to the caller.
std::string HttpResponse::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (EqualFoldAscii(key, name)) return value;
    }
    return "";
}

// Judges by entry names alone and stops at the first match. A directory that is missing or cannot
// be read counts as having no hash links.
bool HasHashLinks(const std::string& directory) {
    auto isHashName = [](std::string_view name) {
        constexpr std::size_t kHashDigits = 8;
        // At least 10 characters: 8 digits, the dot and one sequence digit. The length is tested
        // first so that the index is valid, and it also rules out an empty sequence, which all_of
        // would accept.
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

// An empty variable counts as unset. With only SSL_CERT_FILE set to /a/ca.pem, the result is that
// file plus the system's directory, while the source text names just the variable.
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

// A module that fails to load gives the same empty result as a bad address, so follow reports
// either as a Location header it could not parse.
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

// Fills the cache on the first call, even from const methods, and never resets it, so the
// reference stays good for the client's life. There is no lock: the first call must not happen on
// several threads at once.
const TrustStore& HttpClient::trustStore() const {
    if (!trust_) trust_ = ChooseTrustStore(env_, network_.systemTrust());
    return *trust_;
}

// The address is parsed first, so a refused one fails without the trust store being looked up.
std::expected<ConnectionPlan, std::string> HttpClient::Plan(const std::string& url) const {
    auto parts = ParseHttpUrl(url);
    if (!parts) return std::unexpected(parts.error());
    auto [proxy, directReason] = ChooseProxy(*parts, env_);
    return ConnectionPlan{std::move(proxy), std::move(directReason), trustStore()};
}

void HttpClient::Note(const std::string& text) const {
    if (trace_ != nullptr) trace_->Note(text);
}

// The list only grows. After a failure the transports already made stay, and a later call goes on
// from there.
std::expected<void, std::string> HttpClient::openTransports(std::size_t count) {
    while (transports_.size() < count) {
        auto transport = network_.transports();
        if (!transport) return std::unexpected(transport.error());
        transports_.push_back(std::move(*transport));
    }
    return {};
}

// One exchange without following redirects. Address and headers are checked before the transport
// sees anything, and this runs again for each hop, so a redirect target gets its own proxy choice.
std::expected<HttpResponse, std::string> HttpClient::once(Lane& lane, const HttpRequest& request,
                                                          std::chrono::milliseconds timeLimit) {
    auto parts = ParseHttpUrl(request.url);
    if (!parts) return std::unexpected(transportError(request, parts.error()));
    for (const auto& [name, value] : request.headers) {
        // The error gives the header's name but not its value, which may be a token.
        if (!isValidHeaderText(name) || !isValidHeaderText(value))
            return std::unexpected(
                transportError(request, fmt::format("net/http: invalid header field for \"{}\"", name)));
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
    auto answer = lane.transport.Do(exchange);
    if (!answer) {
        // Judged on the transport's own reason, before the text is reworded below. With a limit of
        // 30 s and 12 s left for this hop, the caller reads about 30 s, not 12.
        lane.timedOut = net::IsTimeoutReason(answer.error());
        // What is left of the request's limit ran out: the error names the limit.
        if (timeLimit.count() > 0 && answer.error() == net::NoAnswerWithin(timeLimit))
            return std::unexpected(transportError(request, net::NoAnswerWithin(timeLimit_)));
        return std::unexpected(transportError(request, answer.error()));
    }
    return responseFrom(std::move(*answer), std::move(proxy));
}

// The flag is cleared first, so a transport that cannot be made does not leave an earlier time-out
// standing. That error is returned bare, without method and address, and is not traced.
std::expected<HttpResponse, std::string> HttpClient::Do(HttpRequest request) {
    lastTimedOut_ = false;
    if (auto opened = openTransports(1); !opened) return std::unexpected(opened.error());
    Lane lane{*transports_.front(), trace_};
    auto response = follow(lane, std::move(request));
    lastTimedOut_ = !response && lane.timedOut;
    return response;
}

std::vector<HttpClient::MaybeAnswer> HttpClient::DoAll(std::vector<HttpRequest> requests, std::size_t connections,
                                                       const std::function<bool()>& mayStart) {
    std::vector<MaybeAnswer> answers(requests.size());
    // Never more lanes than requests and never fewer than one: 8 connections for 3 requests give
    // 3, and 0 give 1. The inner max keeps the upper bound from falling below the lower, which
    // clamp does not allow.
    const std::size_t lanes = std::clamp<std::size_t>(connections, 1, std::max<std::size_t>(requests.size(), 1));
    if (requests.empty()) return answers;
    if (auto opened = openTransports(lanes); !opened) {
        for (auto& answer : answers) answer = std::unexpected(opened.error());
        return answers;
    }
    (void)trustStore();  // chosen here, before the threads read it
    // Each exchange writes to its own trace, appended whole once all are done.
    std::vector<std::ostringstream> traced(trace_ != nullptr ? requests.size() : 0);
    // Sized once and never resized, because lanes hold pointers to these elements while other
    // threads fill theirs.
    std::vector<std::optional<HttpTrace>> traces(traced.size());
    std::mutex dispatch;
    std::size_t next = 0;
    const auto work = [&](net::Transport& transport) {
        for (;;) {
            std::size_t index = 0;
            {
                // Guards both the counter and the call to mayStart, and is released before the
                // exchange so that exchanges overlap. A refusal ends this lane; the requests
                // nobody takes keep an empty answer.
                const std::lock_guard lock(dispatch);
                if (next == requests.size() || !mayStart()) return;
                index = next++;
            }
            Lane lane{transport, nullptr};
            if (trace_ != nullptr) lane.trace = &traces[index].emplace(trace_->WritingTo(traced[index]));
            // Each index is handed out once, so threads write to different elements and need no
            // lock here.
            answers[index] = follow(lane, std::move(requests[index]));
        }
    };
    {
        // The calling thread works as a lane too, hence one helper fewer. Leaving this block joins
        // the helpers, and only then are the answers and traces complete to read.
        std::vector<std::jthread> helpers;
        helpers.reserve(lanes - 1);
        // Each thread gets a copy of the closure, but its captures are references, so they share
        // one counter and one mutex.
        for (std::size_t lane = 1; lane < lanes; ++lane) helpers.emplace_back(work, std::ref(*transports_[lane]));
        work(*transports_.front());
    }
    for (std::size_t i = 0; i < traces.size(); ++i) {
        if (traces[i]) trace_->Append(*traces[i], traced[i].str());
    }
    return answers;
}
std::expected<HttpResponse, std::string> HttpClient::follow(Lane& lane, HttpRequest request) {
    // Credentials are judged against this first address, not against the previous hop.
    const auto original = ParseHttpUrl(request.url);
    bool sendCredentials = true;
    // Once the chain started on https, the token never travels in clear text.
    const bool startedOnHttps = original && original->scheme == "https";
    std::string_view withheld;  // why the Authorization header is no longer sent
    HttpTrace* trace = lane.trace;
    auto fail = [trace](std::string error) -> std::expected<HttpResponse, std::string> {
        if (trace != nullptr) trace->Failure(error);
        return std::unexpected(std::move(error));
    };
    // The limit holds for the whole chain: each exchange gets what is left of it.
    const auto deadline = std::chrono::steady_clock::now() + timeLimit_;
    for (int redirects = 0;; ++redirects) {
        std::chrono::milliseconds left{0};
        if (timeLimit_.count() > 0) {
            // Rounded up, because zero would tell once that there is no limit: 0.4 ms left becomes
            // 1 ms.
            left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                lane.timedOut = true;
                return fail(transportError(request, net::NoAnswerWithin(timeLimit_)));
            }
        }
        if (trace != nullptr) trace->Request(request, userAgent_);
        auto response = once(lane, request, left);
        if (!response) return fail(response.error());
        response->credentialsWithheld = !sendCredentials;
        if (trace != nullptr) trace->Response(*response);
        const std::string location = response->Header("Location");
        // A redirect status without a Location is returned as an ordinary answer.
        if (!isRedirect(response->status) || location.empty()) return response;
        if (redirects + 1 >= kMaxRedirects) return fail(transportError(request, "stopped after 10 redirects"));

        // Resolved against the current hop, so a relative Location works after earlier redirects.
        std::string next = network_.resolveLocation(request.url, location);
        if (next.empty()) return fail(transportError(request, "failed to parse Location header " + location));
        if (response->status == 301 || response->status == 302 || response->status == 303) {
            // HEAD stays HEAD. The body goes, and with it the Content-Type that described it; 307
            // and 308 skip this and repeat the request unchanged.
            if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
            request.body.clear();
            std::erase_if(request.headers, [](const auto& h) { return EqualFoldAscii(h.first, "Content-Type"); });
        }
        auto nextParts = ParseHttpUrl(next);
        // Works as a latch: once credentials are withheld they stay so, even if the chain returns
        // to the first host, since the header is already gone. A next address that does not parse
        // is skipped here, as once refuses it before sending.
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
        if (trace != nullptr) trace->Redirect(next, sendCredentials ? "" : withheld);
        request.url = next;
    }
}

}  // namespace morvalen::utils
