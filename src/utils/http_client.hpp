#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/network_module.hpp"
#include "utils/environment.hpp"

namespace morvalen::utils {

struct HttpRequest {
    std::string method = "POST";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    // What the exchange was like, for diagnostics.
    std::string reason;                                        // the status line's reason phrase, may be empty
    std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in arrival order
    bool reusedConnection = false;
    std::string proxy;  // the proxy it went through; empty: direct
    std::chrono::milliseconds elapsed{0};
    // Whether a redirect took the answer to another host, or from https to
    // http, so that the Authorization header was withheld: the answer then
    // speaks for whoever it came from, not for the address asked.
    bool credentialsWithheld = false;

    // The value of the first header named `name` (any case), or empty.
    [[nodiscard]] std::string Header(std::string_view name) const;
};

// The certificate authorities a connection trusts, exactly.
struct TrustStore {
    std::string caFile;       // a bundle of certificates; empty: none
    std::string caDirectory;  // certificates found by their subject hash; empty: none
    // For people: "system roots (directory <path>)", "system roots (bundle
    // <path>)", or the variables that replace them with their values.
    std::string source;
};

// Whom to trust, given the environment and the platform's own store:
// - SSL_CERT_FILE and SSL_CERT_DIR, when set, replace the system's bundle
//   and the system's directory respectively;
// - with neither, the system's directory alone when it holds hash links, so
//   that OpenSSL reads only the issuers a chain needs instead of parsing
//   every root of the bundle; else the bundle, with the directory beside it.
// Both forms hold the same roots: the platform's tools keep them in step.
TrustStore ChooseTrustStore(const Environment& env, const net::SystemTrust& system);

// Whether `directory` has an entry named like OpenSSL's lookup by subject
// hash: 8 hex digits, a dot and a sequence number ("5ad8a5d6.0").
bool HasHashLinks(const std::string& directory);

// How the client reaches an address: the proxy choice and whom it trusts.
struct ConnectionPlan {
    std::optional<std::string> proxy;  // nothing: a direct connection
    std::string directReason;          // when direct: "loopback", "NO_PROXY" or "no proxy set"
    TrustStore trust;

    [[nodiscard]] std::string TrustSource() const { return trust.source; }
};

// One "Name: value" header line split in two, blanks trimmed; nothing for a
// line without a colon (the status line, the blank line that ends the headers).
std::optional<std::pair<std::string, std::string>> HeaderFromLine(std::string_view line);
// `location` resolved against the address `base`; empty when it cannot be
// parsed (or the network module, whose URL parser this is, cannot be loaded).
std::string ResolveLocation(const std::string& base, const std::string& location);

class HttpTrace;

// Makes the transport a client sends its exchanges through, once, on its
// first request.
using TransportFactory = std::function<std::expected<std::unique_ptr<net::Transport>, std::string>()>;
[[nodiscard]] std::expected<std::unique_ptr<net::Transport>, std::string> NetworkModuleTransport();

// Everything a client takes from the network module: its transport, the
// platform's trust store and the resolution of Location headers. The
// module's own (ModuleNetworkAccess) loads it on first use; tests hand in a
// fake (tests/support/fake_http.hpp), so they never load the module.
struct NetworkAccess {
    TransportFactory transports;
    std::function<net::SystemTrust()> systemTrust;
    // `location` resolved against `base`; empty when it cannot be parsed.
    std::function<std::string(const std::string& base, const std::string& location)> resolveLocation;
};
NetworkAccess ModuleNetworkAccess();

// An HTTPS client for the service. One instance serves a whole process, so
// the requests of one command share a kept-alive connection.
//
// - Certificates are always verified, against the system's roots or the
//   bundle and directory named by SSL_CERT_FILE and SSL_CERT_DIR (see
//   ChooseTrustStore).
// - Proxies come from the conventional variables (see ChooseProxy).
// - Redirects are followed here, not by libcurl: 301/302/303 become a GET
//   without body, 307/308 repeat the request; the Authorization header only
//   goes to the same host or its subdomains, and never over plain http once
//   the chain started on https; the tenth redirect fails.
// - Only http and https addresses are accepted; a header holding a control
//   character is never sent.
// - The transport itself (libcurl, in the network module, loaded on the
//   first request, unless another factory is given) limits set-up times and
//   answer sizes; see net::Transport.
// - Transport errors read: Post "<address>": <reason>, the address with its
//   password hidden and control characters made visible. When the network
//   module cannot be loaded, the error says so and names its path.
// - The transport's limits travel in each exchange: the defaults below, or
//   shorter ones a test sets (SetTransportLimits).
// - With a trace attached, every exchange, redirect and transport error is
//   written to it; nothing else changes.
class HttpClient {
public:
    HttpClient(Environment env, std::string userAgent, NetworkAccess network = ModuleNetworkAccess());
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    [[nodiscard]] std::expected<HttpResponse, std::string> Do(HttpRequest request);

    // The answers of `requests`, each sent as Do sends it, at the same time
    // over at most `connections` connections (the client's own one of them,
    // the others kept for later calls). A request is started only while
    // `mayStart` holds (asked on one thread at a time); those never started
    // have no answer. The trace shows each exchange whole, in request order.
    using MaybeAnswer = std::optional<std::expected<HttpResponse, std::string>>;
    [[nodiscard]] std::vector<MaybeAnswer> DoAll(std::vector<HttpRequest> requests, std::size_t connections,
                                                 const std::function<bool()>& mayStart);

    // Whether the last request of Do failed because a time limit ran out
    // (see net::IsTimeoutReason); false after a success or another failure.
    [[nodiscard]] bool LastFailureTimedOut() const { return lastTimedOut_; }

    // The proxy and trust store that a request to `url` will use; fails for
    // addresses the client does not accept. Naming the system's trust store
    // loads the network module; without it the plan says "system roots".
    [[nodiscard]] std::expected<ConnectionPlan, std::string> Plan(const std::string& url) const;

    // Writes every later exchange to `trace`; nullptr stops it. Not owned.
    void SetTrace(HttpTrace* trace) { trace_ = trace; }
    // A remark for the trace, if one is attached ("* <text>").
    void Note(const std::string& text) const;

    // Every later request, redirects included, must be answered within
    // `limit` in all; zero: no overall limit (the transport's stall limit
    // still holds). Returns the limit it replaces.
    std::chrono::milliseconds SetTimeLimit(std::chrono::milliseconds limit) { return std::exchange(timeLimit_, limit); }

    // The set-up and stall limits of every later exchange (see net::TransportLimits).
    void SetTransportLimits(const net::TransportLimits& limits) { limits_ = limits; }

private:
    // What one request goes through: a connection and the trace to write to.
    struct Lane {
        net::Transport& transport;
        HttpTrace* trace;
        bool timedOut = false;  // why the last exchange failed
    };
    [[nodiscard]] std::expected<HttpResponse, std::string> follow(Lane& lane, HttpRequest request);
    [[nodiscard]] std::expected<HttpResponse, std::string> once(Lane& lane, const HttpRequest& request,
                                                                std::chrono::milliseconds timeLimit);
    // The first `count` connections, made when missing.
    [[nodiscard]] std::expected<void, std::string> openTransports(std::size_t count);
    const TrustStore& trustStore() const;

    Environment env_;
    std::string userAgent_;
    HttpTrace* trace_ = nullptr;
    std::chrono::milliseconds timeLimit_{0};
    NetworkAccess network_;
    net::TransportLimits limits_;
    // From network_, the first on the first request, more for DoAll.
    std::vector<std::unique_ptr<net::Transport>> transports_;
    mutable std::optional<TrustStore> trust_;  // chosen once: the environment stays as it is
    bool lastTimedOut_ = false;
};

}  // namespace morvalen::utils
