#include "support/fake_http.hpp"

#include <fmt/format.h>

#include "utils/strings.hpp"

namespace morvalen::testing {

struct FakeHttp::State {
    struct Stub {
        std::vector<FakeAnswer> answers;
        std::size_t used = 0;
    };
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Stub> stubs;
    std::vector<FakeRequest> requests;
    std::vector<std::string> unmatched;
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

class FakeTransport final : public net::Transport {
public:
    explicit FakeTransport(std::shared_ptr<FakeHttp::State> state) : state_(std::move(state)) {}

    std::expected<net::ExchangeResult, std::string> Do(const net::Exchange& exchange) override {
        auto [path, query] = pathAndQuery(exchange.url);
        std::lock_guard lock(state_->mutex);
        state_->requests.push_back({exchange.method, path, query, exchange.headers, exchange.body});
        auto stub = state_->stubs.find({exchange.method, path});
        if (stub == state_->stubs.end()) {
            state_->unmatched.push_back(exchange.method + " " + path);
            return std::unexpected("no stub for " + exchange.method + " " + path);
        }
        auto& [answers, used] = stub->second;
        const FakeAnswer& answer = answers[std::min(used, answers.size() - 1)];
        ++used;
        if (!answer.transportError.empty()) return std::unexpected(answer.transportError);
        net::ExchangeResult result;
        result.status = answer.status;
        result.body = answer.body;
        result.headerLines.push_back(fmt::format("HTTP/1.1 {} Scripted\r\n", answer.status));
        for (const auto& [name, value] : answer.headers) result.headerLines.push_back(name + ": " + value + "\r\n");
        result.headerLines.emplace_back("\r\n");
        result.reusedConnection = state_->requests.size() > 1;
        return result;
    }

private:
    std::shared_ptr<FakeHttp::State> state_;
};

}  // namespace

std::string FakeRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (utils::EqualFoldAscii(key, name)) return value;
    }
    return "";
}

FakeHttp::FakeHttp() : state_(std::make_shared<State>()) {}

void FakeHttp::Stub(const std::string& method, const std::string& path, std::vector<FakeAnswer> answers) {
    std::lock_guard lock(state_->mutex);
    state_->stubs[{method, path}] = {std::move(answers), 0};
}

utils::TransportFactory FakeHttp::Transports() const {
    return [state = state_]() -> std::expected<std::unique_ptr<net::Transport>, std::string> {
        return std::make_unique<FakeTransport>(state);
    };
}

std::vector<FakeRequest> FakeHttp::Requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<FakeRequest> FakeHttp::RequestsTo(const std::string& path) const {
    std::vector<FakeRequest> matching;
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
