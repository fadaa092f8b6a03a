#include "utils/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>

#include "utils/proxy.hpp"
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

std::size_t collectLocation(char* data, std::size_t size, std::size_t count, void* target) {
    std::string_view line(data, size * count);
    constexpr std::string_view kName = "location:";
    if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
        std::string_view value = line.substr(kName.size());
        auto begin = value.find_first_not_of(" \t");
        auto end = value.find_last_not_of(" \t\r\n");
        *static_cast<std::string*>(target) =
            begin == std::string_view::npos ? "" : std::string(value.substr(begin, end - begin + 1));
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

HttpClient::HttpClient(Environment env, std::string userAgent)
    : env_(std::move(env)), userAgent_(std::move(userAgent)) {}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, std::string> HttpClient::once(const HttpRequest& request, std::string& location) {
    auto parts = ParseHttpUrl(request.url);
    if (!parts) return std::unexpected(transportError(request, parts.error()));
    if (!transport_) transport_ = std::make_unique<Transport>();
    CURL* curl = transport_->handle;
    curl_easy_reset(curl);  // keeps the connection cache

    char errorBuffer[CURL_ERROR_SIZE] = {};
    HttpResponse response;
    location.clear();
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent_.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (auto file = env_.Get("SSL_CERT_FILE"); !file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, file.c_str());
    if (auto dir = env_.Get("SSL_CERT_DIR"); !dir.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, dir.c_str());
    // The proxy is chosen here so the rules hold whatever libcurl's defaults;
    // an empty string stops libcurl from reading the variables itself.
    const std::string proxy = ProxyFor(*parts, env_).value_or("");
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kTcpConnectLimitMs + kTlsHandshakeLimitUs / 1000);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, limitHandshake);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, curl);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectLocation);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &location);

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
    return response;
}

std::expected<HttpResponse, std::string> HttpClient::Do(HttpRequest request) {
    const auto original = ParseHttpUrl(request.url);
    bool sendCredentials = true;
    for (int redirects = 0;; ++redirects) {
        std::string location;
        auto response = once(request, location);
        if (!response || !isRedirect(response->status) || location.empty()) return response;
        if (redirects + 1 >= kMaxRedirects)
            return std::unexpected(transportError(request, "stopped after 10 redirects"));

        std::string next = resolveLocation(request.url, location);
        if (next.empty())
            return std::unexpected(transportError(request, "failed to parse Location header " + location));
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
        request.url = next;
    }
}

}  // namespace morvalen::utils
