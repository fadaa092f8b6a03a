/*
 * Answers HTTP exchanges in memory from stubs keyed by method and path, and logs each one it
 * receives. Network() hands a client functions that share one State with FakeHttp, so transports
 * made later see the same stubs and log. An exchange is recorded first, then matched, then
 * answered by its responder, all under one mutex. Unmet() afterwards compares what was stubbed
 * with what was asked for.
 */
#include "support/fake_http.hpp"

#include <fmt/format.h>

#include "utils/strings.hpp"

namespace morvalen::testing {

struct FakeHttp::State {
    struct Stub {
        Responder responder;
        // Counted before the responder runs, so a stub that answers with a transport error counts
        // as used.
        std::size_t used = 0;
    };
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Stub> stubs;
    std::vector<FakeRequest> requests;
    std::vector<std::string> unmatched;
    net::SystemTrust systemTrust;
};

namespace {

// The path and query of an absolute address.
std::pair<std::string, std::string> pathAndQuery(const std::string& url) {
    const auto scheme = url.find("://");
    const auto start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (start == std::string::npos) return {"/", ""};
    const std::string rest = url.substr(start);
    const auto question = rest.find('?');
    if (question == std::string::npos) return {rest, ""};
    return {rest.substr(0, question), rest.substr(question + 1)};
}

net::ExchangeResult exchangeResult(const FakeAnswer& answer, bool reused) {
    net::ExchangeResult result;
    result.status = answer.status;
    result.body = answer.body;
    result.headerLines.push_back(fmt::format("HTTP/1.1 {} Scripted\r\n", answer.status));
    for (const auto& [name, value] : answer.headers)
        result.headerLines.push_back(fmt::format("{}: {}\r\n", name, value));
    result.headerLines.emplace_back("\r\n");
    result.reusedConnection = reused;
    return result;
}

class FakeTransport final : public net::Transport {
public:
    explicit FakeTransport(std::shared_ptr<FakeHttp::State> state) : state_(std::move(state)) {}

    std::expected<net::ExchangeResult, std::string> Do(const net::Exchange& exchange) override {
        auto [path, query] = pathAndQuery(exchange.url);
        std::lock_guard lock(state_->mutex);
        // The reference into the vector stays valid during the responder call because the lock,
        // held until return, keeps other exchanges from appending.
        const FakeRequest& request = state_->requests.emplace_back(
            FakeRequest{exchange.method, path, query, exchange.headers, exchange.body, exchange.url, exchange.limits});
        auto stub = state_->stubs.find({exchange.method, path});
        if (stub == state_->stubs.end()) {
            state_->unmatched.push_back(exchange.method + " " + path);
            return std::unexpected("no stub for " + exchange.method + " " + path);
        }
        ++stub->second.used;
        const FakeAnswer answer = stub->second.responder(request);
        if (!answer.transportError.empty()) return std::unexpected(answer.transportError);
        // This exchange is already in the log, so the first one reports a new connection and later
        // ones a reused one, whichever transport carried them.
        return exchangeResult(answer, state_->requests.size() > 1);
    }

private:
    std::shared_ptr<FakeHttp::State> state_;
};

// A path with its "." and ".." segments taken out.
std::string withoutDotSegments(const std::string& path) {
    // The path must begin with "/", which substr(1) drops before the split. A final "." or ".."
    // leaves an empty segment so that the result keeps its closing slash: "/a/b/.." becomes "/a/".
    // A ".." at the root is dropped: "/a/../../c" becomes "/c".
    std::vector<std::string> kept;
    const auto segments = utils::Split(path.substr(1), '/');
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const bool last = i + 1 == segments.size();
        if (segments[i] == "..") {
            if (!kept.empty()) kept.pop_back();
            if (last) kept.emplace_back();
        } else if (segments[i] == ".") {
            if (last) kept.emplace_back();
        } else {
            kept.push_back(segments[i]);
        }
    }
    // Appended rather than added: g++ 12 at -O2 gives a false -Wrestrict for "/" + std::string.
    std::string resolved(1, '/');
    resolved.append(utils::Join(kept, "/"));
    return resolved;
}

}  // namespace

std::string ResolvePlainly(const std::string& base, const std::string& location) {
    if (location.empty()) return "";
    if (location.find("://") != std::string::npos) return location;
    const auto schemeEnd = base.find("://");
    if (schemeEnd == std::string::npos) return "";
    if (location.starts_with("//")) return base.substr(0, schemeEnd + 1) + location;
    const auto pathStart = base.find('/', schemeEnd + 3);
    const std::string origin = base.substr(0, pathStart);
    if (location.starts_with("/")) return origin + withoutDotSegments(location);
    const std::string path = pathStart == std::string::npos ? "/" : pathAndQuery(base).first;
    return origin + withoutDotSegments(path.substr(0, path.rfind('/') + 1) + location);
}

std::string FakeRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (utils::EqualFoldAscii(key, name)) return value;
    }
    return "";
}

FakeHttp::FakeHttp() : state_(std::make_shared<State>()) {}

void FakeHttp::Respond(const std::string& method, const std::string& path, Responder responder) {
    std::lock_guard lock(state_->mutex);
    // Registering the same method and path again replaces the responder and sets its use count
    // back to 0.
    state_->stubs[{method, path}] = {std::move(responder), 0};
}

void FakeHttp::Stub(const std::string& method, const std::string& path, std::vector<FakeAnswer> answers) {
    // The position lives in the closure, which must be mutable for it, and the fake's lock guards
    // it during calls. Two answers serve requests at index 0, 1, 1 and so on.
    Respond(method, path, [answers = std::move(answers), next = std::size_t{0}](const FakeRequest&) mutable {
        return answers[std::min(next++, answers.size() - 1)];
    });
}

void FakeHttp::SetSystemTrust(net::SystemTrust trust) {
    std::lock_guard lock(state_->mutex);
    state_->systemTrust = std::move(trust);
}

utils::NetworkAccess FakeHttp::Network() const {
    // The functions hold the state by shared pointer, so they and their transports may outlive
    // this object. The trust store is read at each call, so a later SetSystemTrust still counts.
    return {
        .transports = [state = state_]() -> std::expected<std::unique_ptr<net::Transport>, std::string> {
            return std::make_unique<FakeTransport>(state);
        },
        .systemTrust =
            [state = state_] {
                std::lock_guard lock(state->mutex);
                return state->systemTrust;
            },
        .resolveLocation = ResolvePlainly,
    };
}

std::vector<FakeRequest> FakeHttp::Requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<FakeRequest> FakeHttp::RequestsTo(const std::string& path) const {
    std::vector<FakeRequest> matching;
    // Requests() takes the lock itself and returns a copy, so moving out of it leaves the log
    // whole.
    for (auto& request : Requests()) {
        if (request.path == path) matching.push_back(std::move(request));
    }
    return matching;
}

std::vector<std::string> FakeHttp::Unmet() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> unmet;
    for (const auto& [key, stub] : state_->stubs) {
        if (stub.used == 0) unmet.push_back("stub never requested: " + key.first + " " + key.second);
    }
    for (const auto& request : state_->unmatched) unmet.push_back("request without stub: " + request);
    return unmet;
}

}  // namespace morvalen::testing
