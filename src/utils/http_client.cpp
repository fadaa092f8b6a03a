#include "utils/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "utils/http_trace.hpp"
#include "utils/proxy.hpp"
#include "utils/strings.hpp"
#include "utils/terminal_text.hpp"
#include "utils/url.hpp"

namespace morvalen::utils {

namespace {

constexpr auto kTcpConnectLimit = std::chrono::seconds(30);
constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);
constexpr int kMaxRedirects = 10;
// The service's answers are small JSON documents: a settings answer with
// thousands of projects stays below a few megabytes, a trace summary below a
// few kilobytes. 32 MiB is far above anything real, yet keeps a hostile or
// broken answer (a gzip bomb, an endless stream) from taking the machine's
// memory; the limit applies to the decoded body.
constexpr std::size_t kMaxBodyBytes = 32u << 20;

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

struct Body {
    std::string text;
    bool tooLarge = false;
};

// Returning less than was handed in makes libcurl stop the transfer.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<Body*>(target);
    const std::size_t length = size * count;
    if (length > kMaxBodyBytes - body->text.size()) {
        body->tooLarge = true;
        return 0;
    }
    body->text.append(data, length);
    return length;
}

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view kBlank = " \t\r\n";
    const auto begin = s.find_first_not_of(kBlank);
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(kBlank) - begin + 1);
}

// One header line of the answer. A status line starts a new answer (after a
// proxy's CONNECT or an interim 1xx one), so only the final answer's headers stay.
std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* target) {
    auto* response = static_cast<HttpResponse*>(target);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        response->headers.clear();
        const std::string_view status = trimmed(line);
        const auto code = status.find(' ');
        const auto reason = code == std::string_view::npos ? code : status.find(' ', code + 1);
        response->reason = reason == std::string_view::npos ? "" : std::string(trimmed(status.substr(reason)));
    } else if (auto header = HeaderFromLine(line)) {
        response->headers.push_back(std::move(*header));
    }
    return size * count;
}

// The set-up limits of one request. libcurl has one limit for TCP and TLS
// together, and its connect time stays 0 until TLS is done, so the moment the
// TCP connection is made is recorded here: libcurl hands every socket it
// opens to openSocket, and the progress callback (called at least once a
// second) looks whether one of them is connected. TCP must connect within
// 30 s of the start (name resolution included), the TLS handshake must be
// done 10 s after that. Once the request goes out on a connection, new or
// reused, nothing is limited any more: the answer may take as long as it takes.
struct SetupLimits {
    using Clock = std::chrono::steady_clock;
    CURL* curl = nullptr;
    bool https = false;
    std::string address;  // host:port, for the connect error
    Clock::time_point started = Clock::now();
    std::optional<Clock::time_point> connected;
    std::vector<curl_socket_t> sockets;  // opened for this request
    std::string exceeded;                // the reason, once a limit fired
};

curl_socket_t openSocket(void* data, curlsocktype, curl_sockaddr* address) {
    auto* limits = static_cast<SetupLimits*>(data);
    const curl_socket_t fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) limits->sockets.push_back(fd);
    return fd;
}

int closeSocket(void* data, curl_socket_t fd) {
    std::erase(static_cast<SetupLimits*>(data)->sockets, fd);
    return close(fd);
}

bool isConnected(curl_socket_t fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

int enforceSetupLimits(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* limits = static_cast<SetupLimits*>(data);
    curl_off_t requestStarted = 0;  // set once the connection, new or reused, is ready
    curl_easy_getinfo(limits->curl, CURLINFO_PRETRANSFER_TIME_T, &requestStarted);
    if (requestStarted > 0) return 0;
    const auto now = SetupLimits::Clock::now();
    if (!limits->connected) {
        if (std::any_of(limits->sockets.begin(), limits->sockets.end(), isConnected)) {
            limits->connected = now;
        } else if (now - limits->started > kTcpConnectLimit) {
            limits->exceeded = "dial tcp " + limits->address + ": i/o timeout";
            return 1;
        }
        return 0;
    }
    if (limits->https && now - *limits->connected > kTlsHandshakeLimit) {
        limits->exceeded = "net/http: TLS handshake timeout";
        return 1;
    }
    return 0;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> HeaderFromLine(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1)))};
}

std::string HttpResponse::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (EqualFoldAscii(key, name)) return value;
    }
    return "";
}

std::string ConnectionPlan::TrustSource() const {
    if (caFile.empty() && caDirectory.empty()) return "system roots";
    std::string source;
    if (!caFile.empty()) source = "SSL_CERT_FILE " + caFile;
    if (!caDirectory.empty()) source += (source.empty() ? "" : ", ") + std::string("SSL_CERT_DIR ") + caDirectory;
    return source;
}

std::string ResolveLocation(const std::string& base, const std::string& location) {
    CURLU* url = curl_url();
    std::string result;
    char* text = nullptr;
    if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
        result = text;
    }
    curl_free(text);
    curl_url_cleanup(url);
    return result;
}

struct HttpClient::Transport {
    CURL* handle = nullptr;
    // libcurl keeps the socket callbacks' data with each pooled connection and
    // uses it when the connection closes, possibly during a later request or
    // the cleanup: it must live as long as the handle.
    SetupLimits limits;
    Transport() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        handle = curl_easy_init();
    }
    ~Transport() {
        curl_easy_cleanup(handle);
        curl_global_cleanup();
    }
};

HttpClient::HttpClient(Environment env, std::string userAgent)
    : env_(std::move(env)), userAgent_(std::move(userAgent)) {}

HttpClient::~HttpClient() = default;

std::expected<ConnectionPlan, std::string> HttpClient::Plan(const std::string& url) const {
    auto parts = ParseHttpUrl(url);
    if (!parts) return std::unexpected(parts.error());
    auto [proxy, directReason] = ChooseProxy(*parts, env_);
    return ConnectionPlan{std::move(proxy), std::move(directReason), env_.Get("SSL_CERT_FILE"),
                          env_.Get("SSL_CERT_DIR")};
}

std::expected<HttpResponse, std::string> HttpClient::once(const HttpRequest& request) {
    auto parts = ParseHttpUrl(request.url);
    if (!parts) return std::unexpected(transportError(request, parts.error()));
    auto plan = Plan(request.url);
    if (!plan) return std::unexpected(transportError(request, plan.error()));
    for (const auto& [name, value] : request.headers) {
        if (!isValidHeaderText(name) || !isValidHeaderText(value))
            return std::unexpected(
                transportError(request, fmt::format("net/http: invalid header field for \"{}\"", name)));
    }
    if (!transport_) transport_ = std::make_unique<Transport>();
    CURL* curl = transport_->handle;
    curl_easy_reset(curl);  // keeps the connection cache

    char errorBuffer[CURL_ERROR_SIZE] = {};
    Body body;
    HttpResponse response;
    SetupLimits& limits = transport_->limits;
    limits = SetupLimits{};
    limits.curl = curl;
    limits.https = parts->scheme == "https";
    limits.address = parts->host + ":" + parts->port;
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent_.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!plan->caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, plan->caFile.c_str());
    if (!plan->caDirectory.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, plan->caDirectory.c_str());
    // The proxy is chosen here so the rules hold whatever libcurl's defaults;
    // an empty string stops libcurl from reading the variables itself.
    response.proxy = plan->proxy.value_or("");
    curl_easy_setopt(curl, CURLOPT_PROXY, response.proxy.c_str());
    // libcurl's own limit only backs up the two that enforceSetupLimits keeps.
    curl_easy_setopt(
        curl, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::milliseconds(kTcpConnectLimit + kTlsHandshakeLimit).count()) + 1000L);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &limits);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &limits);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, enforceSetupLimits);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &limits);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);

    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // libcurl would add a form Content-Type and "Expect: 100-continue" by itself.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
        if (strcasecmp(name.c_str(), "Content-Type") == 0) hasContentType = true;
    }
    if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) {
        std::string reason = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
        if (code == CURLE_ABORTED_BY_CALLBACK && !limits.exceeded.empty()) reason = limits.exceeded;
        if (body.tooLarge) reason = fmt::format("answer body larger than {} MiB", kMaxBodyBytes >> 20);
        return std::unexpected(transportError(request, reason));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(body.text);
    long newConnections = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &newConnections);
    response.reusedConnection = newConnections == 0;
    curl_off_t totalUs = 0;
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &totalUs);
    response.elapsed = std::chrono::milliseconds(totalUs / 1000);
    return response;
}

std::expected<HttpResponse, std::string> HttpClient::Do(HttpRequest request) {
    const auto original = ParseHttpUrl(request.url);
    bool sendCredentials = true;
    // Once the chain started on https, the token never travels in clear text.
    const bool startedOnHttps = original && original->scheme == "https";
    auto fail = [this](std::string error) -> std::expected<HttpResponse, std::string> {
        if (trace_ != nullptr) trace_->Failure(error);
        return std::unexpected(std::move(error));
    };
    for (int redirects = 0;; ++redirects) {
        if (trace_ != nullptr) trace_->Request(request, userAgent_);
        auto response = once(request);
        if (!response) return fail(response.error());
        if (trace_ != nullptr) trace_->Response(*response);
        const std::string location = response->Header("Location");
        if (!isRedirect(response->status) || location.empty()) return response;
        if (redirects + 1 >= kMaxRedirects) return fail(transportError(request, "stopped after 10 redirects"));

        std::string next = ResolveLocation(request.url, location);
        if (next.empty()) return fail(transportError(request, "failed to parse Location header " + location));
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
        if (trace_ != nullptr) trace_->Redirect(next, !sendCredentials);
        request.url = next;
    }
}

}  // namespace morvalen::utils
