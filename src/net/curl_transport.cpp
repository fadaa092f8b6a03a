#include "net/curl_transport.hpp"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <optional>

namespace morvalen::net {

namespace {

// The limits come with each exchange (TransportLimits). By default: the
// service answers within a second; half a minute in which fewer bytes than
// seconds came or went means it is stuck, or drips on purpose, and a command
// must not wait for it for ever. Any real answer, however slow the line,
// moves far more than a byte a second and completes.
// The service's answers are small JSON documents: a settings answer with
// thousands of projects stays below a few megabytes, a trace summary below a
// few kilobytes. 32 MiB is far above anything real, yet keeps a hostile or
// broken answer (a gzip bomb, an endless stream) from taking the machine's
// memory; the limit applies to the decoded body.
constexpr std::size_t kMaxBodyBytes = 32u << 20;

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

// libcurl hands over the header lines of every answer on the way (a proxy's
// CONNECT answer, a 100 Continue): a status line starts the block afresh.
std::size_t collectHeaderLine(char* data, std::size_t size, std::size_t count, void* target) {
    auto* lines = static_cast<std::vector<std::string>*>(target);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) lines->clear();
    lines->emplace_back(line);
    return size * count;
}

// The set-up limits of one request. libcurl has one limit for TCP and TLS
// together, and its connect time stays 0 until TLS is done, so the moment the
// TCP connection is made is recorded here: libcurl hands every socket it
// opens to openSocket, and the progress callback (called at least once a
// second) looks whether one of them is connected. TCP must connect within
// its limit of the start (name resolution included), the TLS handshake must
// be done within its own after that. Once the request goes out on a connection, new or
// reused, only the stall limit applies: the answer may take as long as it
// takes while bytes keep coming.
struct SetupLimits {
    using Clock = std::chrono::steady_clock;
    TransportLimits limits;
    CURL* curl = nullptr;
    bool https = false;
    std::string address;  // host:port, for the connect error
    Clock::time_point started = Clock::now();
    std::optional<Clock::time_point> connected;
    std::vector<curl_socket_t> sockets;  // opened for this request
    std::string exceeded;                // the reason, once a limit fired
    // Once the request is under way: since when fewer than the stall bytes
    // have moved, and how many had moved then.
    std::optional<Clock::time_point> windowStart;
    curl_off_t bytesAtWindowStart = 0;
};

// Body bytes both ways plus the header bytes received.
curl_off_t bytesMoved(CURL* curl, curl_off_t received, curl_off_t sent) {
    long headerBytes = 0;
    curl_easy_getinfo(curl, CURLINFO_HEADER_SIZE, &headerBytes);
    return received + sent + headerBytes;
}

// The stall limit, once the request is under way: whenever the stall bytes
// have moved a new window starts; a window that reaches the stall window fails.
int enforceStallLimit(SetupLimits& limits, curl_off_t moved) {
    const auto now = SetupLimits::Clock::now();
    const TransportLimits& stall = limits.limits;
    if (!limits.windowStart || moved - limits.bytesAtWindowStart >= stall.stallBytes) {
        limits.windowStart = now;
        limits.bytesAtWindowStart = moved;
        return 0;
    }
    if (now - *limits.windowStart < stall.stallWindow) return 0;
    const std::string window = DurationText(stall.stallWindow);
    limits.exceeded = moved == limits.bytesAtWindowStart
                          ? "no data from the service for " + window
                          : "fewer than " + std::to_string(stall.stallBytes) + " bytes from the service in " + window;
    return 1;
}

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

int enforceLimits(void* data, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* limits = static_cast<SetupLimits*>(data);
    curl_off_t requestStarted = 0;  // set once the connection, new or reused, is ready
    curl_easy_getinfo(limits->curl, CURLINFO_PRETRANSFER_TIME_T, &requestStarted);
    if (requestStarted > 0) return enforceStallLimit(*limits, bytesMoved(limits->curl, received, sent));
    const auto now = SetupLimits::Clock::now();
    if (!limits->connected) {
        if (std::any_of(limits->sockets.begin(), limits->sockets.end(), isConnected)) {
            limits->connected = now;
        } else if (now - limits->started > limits->limits.connect) {
            limits->exceeded = "dial tcp " + limits->address + ": i/o timeout";
            return 1;
        }
        return 0;
    }
    if (limits->https && now - *limits->connected > limits->limits.handshake) {
        limits->exceeded = "net/http: TLS handshake timeout";
        return 1;
    }
    return 0;
}

class CurlTransport final : public Transport {
public:
    CurlTransport() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        handle_ = curl_easy_init();
    }
    ~CurlTransport() override {
        curl_easy_cleanup(handle_);
        curl_global_cleanup();
    }
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    std::expected<ExchangeResult, std::string> Do(const Exchange& exchange) override;

private:
    CURL* handle_ = nullptr;
    // libcurl keeps the socket callbacks' data with each pooled connection and
    // uses it when the connection closes, possibly during a later request or
    // the cleanup: it must live as long as the handle.
    SetupLimits limits_;
};

// Sets options on a handle, keeping the first refusal: an option that this
// libcurl does not know (an older one) or rejects must fail the exchange, not
// leave it running without, say, its proxy or its limits.
class Options {
public:
    explicit Options(CURL* curl) : curl_(curl) {}

    template <class Value>
    void Set(CURLoption option, const char* name, Value value) {
        if (!error_.empty()) return;
        if (const CURLcode code = curl_easy_setopt(curl_, option, value); code != CURLE_OK)
            error_ = std::string("libcurl cannot set ") + name + ": " + curl_easy_strerror(code);
    }
    [[nodiscard]] const std::string& Error() const { return error_; }

private:
    CURL* curl_;
    std::string error_;
};

#define MORVALEN_SET(options, option, value) (options).Set(option, #option, value)

// What one exchange's callbacks fill and libcurl reads while it runs.
struct Transfer {
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Body body;
    curl_slist* headers = nullptr;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() { curl_slist_free_all(headers); }
};

// Every option of one exchange on a handle fresh from curl_easy_reset.
std::expected<void, std::string> configure(CURL* curl, const Exchange& exchange, Transfer& transfer,
                                           SetupLimits& limits, std::vector<std::string>& headerLines) {
    Options options(curl);
    MORVALEN_SET(options, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
    MORVALEN_SET(options, CURLOPT_URL, exchange.url.c_str());
    MORVALEN_SET(options, CURLOPT_PROTOCOLS_STR, "http,https");
    MORVALEN_SET(options, CURLOPT_FOLLOWLOCATION, 0L);
    MORVALEN_SET(options, CURLOPT_NOSIGNAL, 1L);
    // gzip alone: the answers are small JSON documents, and a server asked
    // for brotli spends more time compressing one than the transfer saves.
    MORVALEN_SET(options, CURLOPT_ACCEPT_ENCODING, "gzip");
    MORVALEN_SET(options, CURLOPT_USERAGENT, exchange.userAgent.c_str());
    MORVALEN_SET(options, CURLOPT_SSL_VERIFYPEER, 1L);
    MORVALEN_SET(options, CURLOPT_SSL_VERIFYHOST, 2L);
    // Exactly the roots asked for: no built-in bundle or directory is added.
    // A directory alone lets OpenSSL read only the issuers a chain needs,
    // where a bundle has every root parsed before the handshake starts.
    MORVALEN_SET(options, CURLOPT_CAINFO, exchange.caFile.empty() ? nullptr : exchange.caFile.c_str());
    MORVALEN_SET(options, CURLOPT_CAPATH, exchange.caDir.empty() ? nullptr : exchange.caDir.c_str());
    // An empty string stops libcurl from reading the proxy variables itself.
    MORVALEN_SET(options, CURLOPT_PROXY, exchange.proxy.c_str());
    // libcurl's own limit only backs up the two that enforceLimits keeps.
    MORVALEN_SET(options, CURLOPT_CONNECTTIMEOUT_MS,
                 static_cast<long>((exchange.limits.connect + exchange.limits.handshake).count()) + 1000L);
    MORVALEN_SET(options, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    MORVALEN_SET(options, CURLOPT_OPENSOCKETDATA, &limits);
    MORVALEN_SET(options, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
    MORVALEN_SET(options, CURLOPT_CLOSESOCKETDATA, &limits);
    MORVALEN_SET(options, CURLOPT_NOPROGRESS, 0L);
    MORVALEN_SET(options, CURLOPT_XFERINFOFUNCTION, enforceLimits);
    if (exchange.timeLimit.count() > 0)
        MORVALEN_SET(options, CURLOPT_TIMEOUT_MS, static_cast<long>(exchange.timeLimit.count()));
    MORVALEN_SET(options, CURLOPT_XFERINFODATA, &limits);
    MORVALEN_SET(options, CURLOPT_WRITEFUNCTION, collectBody);
    MORVALEN_SET(options, CURLOPT_WRITEDATA, &transfer.body);
    MORVALEN_SET(options, CURLOPT_HEADERFUNCTION, collectHeaderLine);
    MORVALEN_SET(options, CURLOPT_HEADERDATA, &headerLines);

    if (exchange.method == "GET") {
        MORVALEN_SET(options, CURLOPT_HTTPGET, 1L);
    } else {
        MORVALEN_SET(options, CURLOPT_POST, 1L);
        MORVALEN_SET(options, CURLOPT_POSTFIELDS, exchange.body.data());
        MORVALEN_SET(options, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size()));
        if (exchange.method != "POST") MORVALEN_SET(options, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
    }

    // libcurl would add a form Content-Type and "Expect: 100-continue" by itself.
    transfer.headers = curl_slist_append(nullptr, "Expect:");
    bool hasContentType = false;
    for (const auto& [name, value] : exchange.headers) {
        std::string line = name;
        line.append(": ").append(value);
        transfer.headers = curl_slist_append(transfer.headers, line.c_str());
        if (strcasecmp(name.c_str(), "Content-Type") == 0) hasContentType = true;
    }
    if (!hasContentType) transfer.headers = curl_slist_append(transfer.headers, "Content-Type:");
    MORVALEN_SET(options, CURLOPT_HTTPHEADER, transfer.headers);
    if (!options.Error().empty()) return std::unexpected(options.Error());
    return {};
}

#undef MORVALEN_SET

std::expected<ExchangeResult, std::string> CurlTransport::Do(const Exchange& exchange) {
    if (handle_ == nullptr) return std::unexpected("libcurl could not be initialised");
    CURL* curl = handle_;
    curl_easy_reset(curl);  // keeps the connection cache

    Transfer transfer;
    ExchangeResult result;
    limits_ = SetupLimits{};
    limits_.limits = exchange.limits;
    limits_.curl = curl;
    limits_.https = exchange.https;
    limits_.address = exchange.hostAndPort;
    if (auto configured = configure(curl, exchange, transfer, limits_, result.headerLines); !configured)
        return std::unexpected(configured.error());

    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        std::string reason = transfer.errorBuffer[0] ? transfer.errorBuffer : curl_easy_strerror(code);
        if (code == CURLE_ABORTED_BY_CALLBACK && !limits_.exceeded.empty()) reason = limits_.exceeded;
        if (code == CURLE_OPERATION_TIMEDOUT && exchange.timeLimit.count() > 0) {
            reason = NoAnswerWithin(exchange.timeLimit);
        }
        if (transfer.body.tooLarge) {
            char text[64];
            std::snprintf(text, sizeof text, "answer body larger than %zu MiB", kMaxBodyBytes >> 20);
            reason = text;
        }
        return std::unexpected(reason);
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    result.body = std::move(transfer.body.text);
    long newConnections = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &newConnections);
    result.reusedConnection = newConnections == 0;
    curl_off_t totalUs = 0;
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &totalUs);
    result.elapsed = std::chrono::microseconds(totalUs);
    return result;
}

}  // namespace

std::unique_ptr<Transport> NewCurlTransport() { return std::make_unique<CurlTransport>(); }

SystemTrust CurlSystemTrust() {
    SystemTrust trust;
#if LIBCURL_VERSION_NUM >= 0x075400  // the built-in defaults can be asked for since 7.84
    if (CURL* curl = curl_easy_init()) {
        char* bundle = nullptr;
        char* directory = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr) trust.bundle = bundle;
        if (curl_easy_getinfo(curl, CURLINFO_CAPATH, &directory) == CURLE_OK && directory != nullptr)
            trust.directory = directory;
        curl_easy_cleanup(curl);
    }
#endif
    if (trust.bundle.empty()) trust.bundle = X509_get_default_cert_file();
    if (trust.directory.empty()) trust.directory = X509_get_default_cert_dir();
    return trust;
}

std::string ResolveWithCurl(const std::string& base, const std::string& location) {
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

}  // namespace morvalen::net
