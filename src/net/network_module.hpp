#pragma once

// The contract between the tool and its network module, the one shared
// library that links libcurl and OpenSSL. Local commands never load it, so
// they start without mapping either library. Both sides are built together
// from this header; the version in the factory's name changes whenever the
// interface does.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvalen::net {

// One request exactly as it goes on the wire; the caller has decided
// everything (redirects, credentials, proxy, trust).
struct Exchange {
    std::string method = "POST";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string userAgent;
    std::string proxy;  // empty: direct
    // The certificate authorities trusted, exactly: a bundle file and a
    // directory of certificates named by subject hash; empty: none of that kind.
    std::string caFile;
    std::string caDir;
    bool https = false;       // whether a TLS handshake is due
    std::string hostAndPort;  // for the connect error
    // The whole exchange must be done within this; zero: no overall limit.
    std::chrono::milliseconds timeLimit{0};
};

// The answer to one exchange, plain data.
struct ExchangeResult {
    long status = 0;
    std::string body;
    // Of the final answer, as received (CRLF included): the status line, the
    // header lines, the blank line.
    std::vector<std::string> headerLines;
    bool reusedConnection = false;
    std::chrono::microseconds elapsed{0};
};

// One connection cache: every exchange through the same transport may reuse
// the connection of the previous one.
//
// - TCP must connect within 30 s, TLS be done 10 s later.
// - Once the connection is up, the exchange fails when fewer than 30 bytes
//   have come or gone in 30 s ("no data from the service for 30 s", or
//   "fewer than 30 bytes from the service in 30 s"): a slow but moving answer
//   still completes, a service that accepts and then says nothing, or drips a
//   byte now and then, does not hold the command.
// - With a time limit, the whole exchange fails after it ("no answer from
//   the service within <n> s").
// - At most 32 MiB of a (decoded) answer body are kept; past that the
//   transfer stops and the exchange fails.
// - Redirects are not followed: a redirect is an answer like any other.
class Transport {
public:
    virtual ~Transport() = default;
    // The error is the reason alone; the caller says which request failed.
    virtual std::expected<ExchangeResult, std::string> Do(const Exchange& exchange) = 0;
};

// The reason of an exchange that outlived its time limit: "no answer from
// the service within 3 s" (or "... 1500 ms" for a limit of no whole seconds).
inline std::string NoAnswerWithin(std::chrono::milliseconds limit) {
    const auto count = limit.count();
    return "no answer from the service within " +
           (count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms");
}

// Where the platform's TLS stack keeps the trusted roots: one bundle file
// holding every root, and a directory in which each root is also found under
// its subject hash. Either may be empty when the platform names none.
struct SystemTrust {
    std::string bundle;
    std::string directory;
};

class NetworkModule {
public:
    virtual ~NetworkModule() = default;
    virtual std::unique_ptr<Transport> NewTransport() = 0;
    // The platform's trust store, as its libcurl (or, where that names
    // none, its OpenSSL) was built to find it.
    virtual SystemTrust SystemTrustStore() = 0;
    // `location` resolved against the address `base`; empty when it cannot be parsed.
    virtual std::string ResolveLocation(const std::string& base, const std::string& location) = 0;
    // The lower-case hex HMAC-SHA-256 of `message` keyed with `key`.
    virtual std::expected<std::string, std::string> HmacSha256Hex(std::string_view key, std::string_view message) = 0;
};

}  // namespace morvalen::net

// The module's only exported symbol: its single instance, alive until the process ends.
#define MORVALEN_NET_FACTORY "morvalen_net_module_v2"
extern "C" morvalen::net::NetworkModule* morvalen_net_module_v2();
