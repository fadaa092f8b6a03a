#pragma once

// The contract between the tool and its network module, the one shared
// library that links libcurl and OpenSSL. Local commands never load it, so
// they start without mapping either library. Both sides are built together
// from this header and must come from the same build: the module's one
// exported function answers with a build tag (the version and a hash of this
// header, taken when the build is configured) that the loader compares before
// it touches anything else of the module, so a module of another build beside
// the program is refused with a clear error instead of being called through
// an interface it may not share.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/build_tag.hpp"

namespace morvalen::net {

// The set-up and stall limits of one exchange (see Transport). The defaults
// are the tool's; tests shorten them instead of waiting them out.
struct TransportLimits {
    std::chrono::milliseconds connect{30'000};    // TCP connected, from the start (name resolution included)
    std::chrono::milliseconds handshake{10'000};  // TLS done, after TCP connected
    // Once the request is under way: fewer than `stallBytes` in `stallWindow` fail it.
    std::chrono::milliseconds stallWindow{30'000};
    long stallBytes = 30;
};

// One request exactly as it goes on the wire; the caller has decided
// everything (redirects, credentials, proxy, trust, limits).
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
    TransportLimits limits;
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
// - TCP must connect within 30 s, TLS be done 10 s later (the exchange's
//   limits: these are the defaults).
// - Once the connection is up, the exchange fails when fewer than 30 bytes
//   have come or gone in 30 s ("no data from the service for 30 s", or
//   "fewer than 30 bytes from the service in 30 s"): a slow but moving answer
//   still completes, a service that accepts and then says nothing, or drips a
//   byte now and then, does not hold the command. A window of no whole
//   seconds reads in ms ("... for 300 ms").
// - With a time limit, the whole exchange fails after it ("no answer from
//   the service within <n> s").
// - At most 32 MiB of a (decoded) answer body are kept; past that the
//   transfer stops and the exchange fails.
// - Redirects are not followed: a redirect is an answer like any other.
class Transport {
public:
    virtual ~Transport() = default;
    // The error is the reason alone; the caller says which request failed.
    [[nodiscard]] virtual std::expected<ExchangeResult, std::string> Do(const Exchange& exchange) = 0;
};

// A limit as the errors name it: "3 s", or "1500 ms" for no whole seconds.
// The reason of an exchange that outlived its time limit: "no answer from
// the service within 3 s" (or "... 1500 ms").
inline std::string DurationText(std::chrono::milliseconds duration) {
    const auto count = duration.count();
    return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}
inline std::string NoAnswerWithin(std::chrono::milliseconds limit) {
    return "no answer from the service within " + DurationText(limit);
}
// Whether `reason` (an exchange's error) says that a limit ran out: the
// overall one, the stall limit, or the TCP or TLS set-up limit; not a refusal,
// a reset or a bad certificate.
inline bool IsTimeoutReason(std::string_view reason) {
    return reason.starts_with("no answer from the service within ") ||
           reason.starts_with("no data from the service for ") ||
           (reason.starts_with("fewer than ") &&
            reason.find(" bytes from the service in ") != std::string_view::npos) ||
           (reason.starts_with("dial tcp ") && reason.ends_with(": i/o timeout")) ||
           reason == "net/http: TLS handshake timeout";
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
    [[nodiscard]] virtual std::expected<std::string, std::string> HmacSha256Hex(std::string_view key,
                                                                                std::string_view message) = 0;
};

// What the module's exported function returns. This layout never changes, so
// that a loader of any build can read the tag of a module of any other.
struct ModuleEntry {
    const char* buildTag;          // kBuildTag of the module's build
    NetworkModule* (*instance)();  // the single instance, alive until the process ends; only with matching tags
};

// This build's tag: "<version>+<hash of this header>".
inline constexpr const char* kBuildTag = MORVALEN_NET_BUILD_TAG;

}  // namespace morvalen::net

// The module's only exported symbol, named once: the loader looks it up by
// MORVALEN_NET_ENTRY_NAME, the module defines MORVALEN_NET_ENTRY.
#define MORVALEN_NET_ENTRY morvalen_net_module_entry
#define MORVALEN_NET_STRINGIFY_(name) #name
#define MORVALEN_NET_STRINGIFY(name) MORVALEN_NET_STRINGIFY_(name)
#define MORVALEN_NET_ENTRY_NAME MORVALEN_NET_STRINGIFY(MORVALEN_NET_ENTRY)
extern "C" const morvalen::net::ModuleEntry* MORVALEN_NET_ENTRY();
