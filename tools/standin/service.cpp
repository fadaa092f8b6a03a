#include "standin/service.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>

namespace morvalen::standin {

using nlohmann::json;

std::string RecordedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return "";
}

std::string Signature(const std::string& projectName, const std::string& apiKey) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, apiKey.data(), apiKey.size(),
              reinterpret_cast<const unsigned char*>(projectName.data()), projectName.size(), digest, sizeof digest,
              &length);
    std::string hex;
    char pair[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

Service::Service(std::string token, std::vector<Project> projects)
    : token_(std::move(token)), projects_(std::move(projects)) {}

Service::~Service() { Stop(); }

int Service::Start(int port, const std::string& certFile, const std::string& keyFile) {
    if (!certFile.empty()) {
        server_ = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
        scheme_ = "https";
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // Answers go out at once instead of waiting for delayed acknowledgements.
    server_->set_tcp_nodelay(true);
    // A series of runs makes dozens of requests on its one connection, as the
    // hosted service lets it; the library's default closes after five.
    server_->set_keep_alive_max_count(1000);
    route();
    port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) throw std::runtime_error("stand-in service cannot listen");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
}

void Service::Stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string Service::BaseUrl() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

void Service::Script(const std::string& path, ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    scripted_[path] = std::move(answer);
    unrequestedScripts_.insert(path);
}

void Service::Unscript(const std::string& path) {
    std::lock_guard lock(mutex_);
    scripted_.erase(path);
    scriptedInOrder_.erase(path);
    if (unrequestedScripts_.erase(path) > 0) unscriptedUnused_.push_back(path);
}

std::vector<std::string> Service::UnusedScripts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> unused = unscriptedUnused_;
    unused.insert(unused.end(), unrequestedScripts_.begin(), unrequestedScripts_.end());
    return unused;
}

std::vector<RecordedRequest> Service::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> Service::RequestsTo(const std::string& pathPrefix) const {
    std::vector<RecordedRequest> matching;
    for (auto& request : Requests()) {
        if (request.target.starts_with(pathPrefix)) matching.push_back(request);
    }
    return matching;
}

int Service::Connections() const {
    std::set<std::string> peers;
    for (const auto& request : Requests()) peers.insert(request.peer);
    return static_cast<int>(peers.size());
}

std::string Service::settingsJson() const {
    json apps = json::object();
    for (const auto& project : projects_) {
        const std::string key = project.organization + "/" + project.name;
        apps[key] = {{"organization", project.organization},
                     {"name", project.name},
                     {"availableHosts", project.hosts},
                     {"signature", Signature(key, project.apiKey)}};
    }
    return json{{"apps", apps}}.dump();
}

namespace {

void forward(const httplib::Request& req, httplib::Response& res) {
    std::string rest = req.target.substr(std::string("http://").size());
    std::string authority = rest.substr(0, rest.find('/'));
    std::string path = rest.substr(authority.size());
    auto colon = authority.rfind(':');
    int port = colon == std::string::npos ? 80 : std::stoi(authority.substr(colon + 1));
    httplib::Client upstream("127.0.0.1", port);
    httplib::Headers headers;
    for (const auto& [name, value] : req.headers) {
        if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT" &&
            name != "Proxy-Connection" && name != "Content-Length") {
            headers.emplace(name, value);
        }
    }
    auto answer = upstream.Post(path, headers, req.body, req.get_header_value("Content-Type"));
    if (!answer) {
        res.status = 502;
        return;
    }
    res.status = answer->status;
    res.set_content(answer->body, answer->get_header_value("Content-Type"));
}

}  // namespace

void Service::route() {
    // One catch-all handler per method: requests are recorded with their body
    // before any scripted or built-in answer.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded{
            req.method, req.target, {}, req.body, req.remote_addr + ":" + std::to_string(req.remote_port)};
        for (const auto& [name, value] : req.headers) {
            if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
                recorded.headers.emplace(name, value);
            }
        }
        std::optional<ScriptedAnswer> answer;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(recorded));
            if (auto it = scripted_.find(req.path); it != scripted_.end()) {
                answer = it->second;
                unrequestedScripts_.erase(req.path);
            } else if (auto list = scriptedInOrder_.find(req.path);
                       list != scriptedInOrder_.end() && !list->second.empty()) {
                std::size_t& answered = answeredInOrder_[req.path];
                answer = list->second[std::min(answered, list->second.size() - 1)];
                ++answered;
                unrequestedScripts_.erase(req.path);
            }
        }
        if (forwardProxy_ && req.target.starts_with("http://")) return forward(req, res);
        if (answer) {
            if (answer->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer->delayMs));
            res.status = answer->status;
            if (!answer->location.empty()) res.set_header("Location", answer->location);
            for (const auto& [name, value] : answer->headers) res.set_header(name, value);
            res.set_content(answer->body, answer->contentType);
            return;
        }
        dispatch(req, res);
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Put(".*", handle);
    server_->Patch(".*", handle);
    server_->Delete(".*", handle);
}

void Service::dispatch(const httplib::Request& req, httplib::Response& res) {
    static const std::regex projectCall(R"(/apps/api/([^/]+)/([^/]+)/([^/]+))");
    std::smatch match;
    const std::string& path = req.path;
    if (req.method == "POST" && path == "/apps/api/cli-settings") return cliSettings(req, res);
    if (req.method == "POST" && std::regex_match(path, match, projectCall)) {
        if (match[3] == "cli-profiling-hash") return profilingHash(res);
        const std::string project = std::string(match[1]) + "/" + std::string(match[2]);
        if (match[3] == "cli-traces") return traces(req, res, project);
        if (match[3] == "events") return event(req, res, project);
        if (match[3] == "tracepoint-rule") return tracepointRule(res);
    }
    if (path == "/_standin/profiled") return reportProfiled(req, res);
    if (path.starts_with("/shop")) return page(req, res);
    res.status = 404;
    res.set_content(R"({"msg":"Not found"})", "application/json");
}

void Service::cliSettings(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer " + token_) {
        res.status = 401;
        res.set_content(R"({"error":"Invalid CLI token"})", "application/json");
        return;
    }
    res.set_content(settingsJson(), "application/json");
}

void Service::ScriptInOrder(const std::string& path, std::vector<ScriptedAnswer> answers) {
    std::lock_guard lock(mutex_);
    scripted_.erase(path);
    scriptedInOrder_[path] = std::move(answers);
    answeredInOrder_.erase(path);
    unrequestedScripts_.insert(path);
}

std::expected<std::map<std::string, std::vector<ScriptedAnswer>>, std::string> ReadScript(const std::string& text) {
    const auto script = nlohmann::json::parse(text, nullptr, false);
    if (!script.is_object()) return std::unexpected("the script is not a JSON object of paths");
    std::map<std::string, std::vector<ScriptedAnswer>> paths;
    for (const auto& [path, answers] : script.items()) {
        if (!path.starts_with("/")) return std::unexpected("path " + path + " does not start with /");
        if (!answers.is_array() || answers.empty())
            return std::unexpected("the answers of " + path + " are not a non-empty list");
        for (const auto& entry : answers) {
            if (!entry.is_object()) return std::unexpected("an answer of " + path + " is not an object");
            ScriptedAnswer answer;
            try {
                answer.status = entry.value("status", 200);
                answer.delayMs = entry.value("delayMs", 0);
                answer.contentType = entry.value("contentType", answer.contentType);
                answer.location = entry.value("location", "");
                if (auto body = entry.find("body"); body != entry.end())
                    answer.body = body->is_string() ? body->get<std::string>() : body->dump();
                if (auto headers = entry.find("headers"); headers != entry.end()) {
                    for (const auto& [name, value] : headers->items())
                        answer.headers.emplace_back(name, value.get<std::string>());
                }
            } catch (const nlohmann::json::exception& error) {
                return std::unexpected("an answer of " + path + ": " + error.what());
            }
            if (answer.status < 100 || answer.status > 599 || answer.delayMs < 0)
                return std::unexpected("an answer of " + path + " has a status or delay out of range");
            paths[path].push_back(std::move(answer));
        }
    }
    return paths;
}

void Service::ScriptTracesInOrder(std::vector<ScriptedTraces> runs) {
    std::lock_guard lock(mutex_);
    scriptedRuns_ = std::move(runs);
}

void Service::profilingHash(httplib::Response& res) {
    std::lock_guard lock(mutex_);
    ++counter_;
    const std::string session = "session-" + std::to_string(counter_);
    const std::string reference = "ref-" + std::to_string(counter_);
    sessions_[reference] = session;
    if (!scriptedRuns_.empty()) {
        scriptedByReference_[reference] = scriptedRuns_.front();
        scriptedRuns_.erase(scriptedRuns_.begin());
    }
    res.set_content(json{{"session", session}, {"uuid", reference}}.dump(), "application/json");
}

void Service::traces(const httplib::Request& req, httplib::Response& res, const std::string& project) {
    const json body = json::parse(req.body, nullptr, false);
    const std::string reference = body.is_object() ? body.value("ref", "") : "";
    json traces = json::array();
    if (const int delay = tracesAnswerDelayMs_; delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard lock(mutex_);
    if (auto scripted = scriptedByReference_.find(reference); scripted != scriptedByReference_.end()) {
        const bool ready = !scripted->second.traces.empty() && polls_[reference]++ >= scripted->second.readyAfterPolls;
        res.set_content(R"({"traces":)" + (ready ? scripted->second.traces : std::string("[]")) + "}",
                        "application/json");
        return;
    }
    auto profiled = profiled_.find(reference);
    if (profiled != profiled_.end() && polls_[reference]++ >= tracesDelay_) {
        const int run = std::stoi(reference.substr(4));
        const std::string id = "trace-" + std::to_string(run);
        const int sql = 5 + run % 7, http = 12 + run % 5, php = 20 + (run * 13) % 17;
        traces.push_back({{"transaction", profiled->second},
                          {"wallTime", sql + http + php},
                          {"url", BaseUrl() + "/o/" + project + "/trace/" + id},
                          {"layers", {{"php", php}, {"sql", sql}, {"http", http}}},
                          {"id", id}});
    }
    res.set_content(json{{"traces", traces}}.dump(), "application/json");
}

void Service::event(const httplib::Request& req, httplib::Response& res, const std::string& project) {
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
        res.status = 422;
        res.set_content(R"({"msg":"An event needs a name"})", "application/json");
        return;
    }
    std::lock_guard lock(mutex_);
    res.set_content(json{{"id", ++counter_},
                         {"name", httplib::detail::decode_url(project, false)},
                         {"service", body.value("service", "")},
                         {"environment", body.value("environment", "")}}
                        .dump(),
                    "application/json");
}

void Service::tracepointRule(httplib::Response& res) {
    std::lock_guard lock(mutex_);
    ++counter_;
    res.set_content(
        json{{"status", 200}, {"error", false}, {"id", counter_}, {"referenceId", "tp-" + std::to_string(counter_)}}
            .dump(),
        "application/json");
}

// What the PHP extension does in production: report a run under its reference.
void Service::reportProfiled(const httplib::Request& req, httplib::Response& res) {
    const std::string reference = req.get_param_value("ref");
    std::lock_guard lock(mutex_);
    auto session = sessions_.find(reference);
    if (session == sessions_.end() || session->second != req.get_param_value("session")) {
        res.status = 404;
        return;
    }
    profiled_[reference] = req.get_param_value("transaction");
}

// A page that HTTP clients fetch; a request that carries a valid session counts as profiled.
void Service::page(const httplib::Request& req, httplib::Response& res) {
    const std::string reference = req.get_header_value("X-MORVALEN-REF");
    {
        std::lock_guard lock(mutex_);
        auto session = sessions_.find(reference);
        if (session != sessions_.end() && session->second == req.get_header_value("X-MORVALEN-PROFILER")) {
            profiled_[reference] = req.method + " " + req.path;
        }
    }
    res.set_content("<html><body>Hello from the stand-in shop</body></html>\n", "text/html");
}

}  // namespace morvalen::standin
