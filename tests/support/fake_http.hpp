#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/network_module.hpp"
#include "utils/http_client.hpp"

// An in-process stand-in for the service's HTTP side: the transport an
// HttpClient sends through answers from scripted stubs, so tests of service
// calls need no server, no network module and no libcurl. Redirects, TLS and
// proxies stay with the stand-in service on loopback, where they are real.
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

    std::string Header(const std::string& name) const;  // the first one of that name, any case
};

class FakeHttp {
public:
    FakeHttp();

    // Answers requests of `method` to `path` (the query does not count) with
    // the answers in turn; the last one answers every later request.
    void Stub(const std::string& method, const std::string& path, std::vector<FakeAnswer> answers);
    void Stub(const std::string& method, const std::string& path, FakeAnswer answer) {
        Stub(method, path, std::vector<FakeAnswer>{std::move(answer)});
    }

    // Transports answering from these stubs, for HttpClient. A request no
    // stub matches fails as a transport error naming it.
    utils::TransportFactory Transports() const;

    std::vector<FakeRequest> Requests() const;
    std::vector<FakeRequest> RequestsTo(const std::string& path) const;
    // "METHOD path" of every stub never requested and every request no stub
    // matched: a test whose stubs go unused tests nothing.
    std::vector<std::string> Unmet() const;

    struct State;  // shared with the transports handed out

private:
    std::shared_ptr<State> state_;
};

}  // namespace morvalen::testing
