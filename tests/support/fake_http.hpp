#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/network_module.hpp"
#include "utils/http_client.hpp"

// An in-process stand-in for the service's HTTP side and for everything else
// a client takes from the network module: the transport answers through
// responder functions, the platform's trust store is whatever the test says,
// and Location headers are resolved by a plain resolver. Tests of service
// calls, redirects and whole command lines need no server, and never load the
// network module or libcurl. TLS, proxies and the transport's own limits stay
// with the stand-in service on loopback, where they are real.
namespace morvalen::testing {

struct FakeAnswer {
    long status = 200;
    std::string body = {};
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string transportError = {};  // when set, the exchange fails with it instead
};

// One exchange as the transport received it.
struct FakeRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // after "?", may be empty
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string url;  // the whole address asked for
    net::TransportLimits limits;

    [[nodiscard]] std::string Header(const std::string& name) const;  // the first one of that name, any case
};

// Answers one request; it may look at anything in it, the body included.
using Responder = std::function<FakeAnswer(const FakeRequest&)>;

class FakeHttp {
public:
    FakeHttp();

    // Answers requests of `method` to `path` (the query does not count) with
    // `responder`. Called under the fake's lock: it must not call the fake.
    void Respond(const std::string& method, const std::string& path, Responder responder);
    // Answers with the answers in turn; the last one answers every later request.
    void Stub(const std::string& method, const std::string& path, std::vector<FakeAnswer> answers);
    void Stub(const std::string& method, const std::string& path, FakeAnswer answer) {
        Stub(method, path, std::vector<FakeAnswer>{std::move(answer)});
    }
    // What the platform's trust store is said to be; by default it names none.
    void SetSystemTrust(net::SystemTrust trust);

    // The transports, trust store and Location resolution of these stubs, for
    // HttpClient. A request no stub matches fails as a transport error naming it.
    [[nodiscard]] utils::NetworkAccess Network() const;

    [[nodiscard]] std::vector<FakeRequest> Requests() const;
    [[nodiscard]] std::vector<FakeRequest> RequestsTo(const std::string& path) const;
    // "METHOD path" of every stub never requested and every request no stub
    // matched: a test whose stubs go unused tests nothing.
    [[nodiscard]] std::vector<std::string> Unmet() const;

    struct State;  // shared with the transports handed out

private:
    std::shared_ptr<State> state_;
};

// `location` resolved against the absolute address `base` as a browser
// would for the forms tests use (absolute, scheme-relative, absolute path,
// relative path with "." and ".."); empty for an empty location.
std::string ResolvePlainly(const std::string& base, const std::string& location);

}  // namespace morvalen::testing
