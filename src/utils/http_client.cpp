#include "utils/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>

#include "utils/http_trace.hpp"
#include "utils/proxy.hpp"
#include "utils/strings.hpp"
#include "utils/url.hpp"

namespace morvalen::utils {

namespace {

constexpr long kTcpConnectLimitMs = 30'000;
constexpr curl_off_t kTlsHandshakeLimitUs = 10'000'000;
constexpr int kMaxRedirects = 10;

std::string methodName(const std::string& method) {
    std::string out;
    for (std::size_t i = 0; i < method.size(); ++i) {
        out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                        : std::tolower(static_cast<unsigned char>(method[i])));
    }
    return out;
}

std::string transportError(const HttpRequest& request, const std::string& reason) {
    return fmt::format("{} \"{}\": {}", methodName(request.method), request.url, reason);
}

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Same host, or a subdomain of it; ports do not count.
bool mayReceiveCredentials(const std::string& originalHost, const std::string& newHost) {
    return newHost == originalHost || newHost.ends_with("." + originalHost);
}

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

std::string_view trimmed(std::string_view s) {
    const auto begin = s.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1);
}

// One header line of the answer. A status line starts a new answer (after a
// proxy's CONNECT or an interim 1xx one), so only the final answer's headers stay.
std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* target) {
    auto* response = static_cast<HttpResponse*>(target);
    const std::string_view line = trimmed(std::string_view(data, size * count));
    if (line.starts_with("HTTP/")) {
        response->headers.clear();
        const auto code = line.find(' ');
        const auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
        response->reason = reason == std::string_view::npos ? "" : std::string(trimmed(line.substr(reason)));
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        response->headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                       std::string(trimmed(line.substr(colon + 1))));
    }
    return size * count;
}

// libcurl has one limit for TCP and TLS set-up together (CURLOPT_CONNECTTIMEOUT,
// set to both limits added up). The TLS handshake gets its own limit here: for
// an https request on a new connection, the progress callback aborts once TCP
// is up and the handshake has taken longer than 10 seconds. Plain http and
// reused connections have no handshake, and the answer itself has no limit.
int limitHandshake(void* handle, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    CURL* curl = static_cast<CURL*>(handle);
    char* scheme = nullptr;
    curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme);
    if (scheme == nullptr || strcasecmp(scheme, "https") != 0) return 0;
    curl_off_t connected = 0, handshaken = 0, now = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &now);
    return connected > 0 && handshaken == 0 && now - connected > kTlsHandshakeLimitUs ? 1 : 0;
}

std::string resolveLocation(const std::string& base, const std::string& location) {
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

}  // namespace

struct HttpClient::Transport {
    CURL* handle = nullptr;
    Transport() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        handle = curl_easy_init();
    }
    ~Transport() {
        curl_easy_cleanup(handle);
        curl_global_cleanup();
    }
};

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
    auto plan = Plan(request.url);
    if (!plan) return std::unexpected(transportError(request, plan.error()));
    if (!transport_) transport_ = std::make_unique<Transport>();
    CURL* curl = transport_->handle;
    curl_easy_reset(curl);  // keeps the connection cache

    char errorBuffer[CURL_ERROR_SIZE] = {};
    HttpResponse response;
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
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kTcpConnectLimitMs + kTlsHandshakeLimitUs / 1000);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, limitHandshake);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, curl);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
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
        if (code == CURLE_ABORTED_BY_CALLBACK) reason = "net/http: TLS handshake timeout";
        return std::unexpected(transportError(request, reason));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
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

        std::string next = resolveLocation(request.url, location);
        if (next.empty()) return fail(transportError(request, "failed to parse Location header " + location));
        if (response->status == 301 || response->status == 302 || response->status == 303) {
            if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
            request.body.clear();
            std::erase_if(request.headers,
                          [](const auto& h) { return strcasecmp(h.first.c_str(), "Content-Type") == 0; });
        }
        auto nextParts = ParseHttpUrl(next);
        if (sendCredentials && original && nextParts && !mayReceiveCredentials(original->host, nextParts->host)) {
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
