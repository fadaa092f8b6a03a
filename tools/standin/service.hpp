#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// A local stand-in for the hosted profiling service, for tests and the demo.
// It answers the CLI API, serves pages that HTTP clients can be profiled
// against, records every request and can be scripted to misbehave.
namespace morvalen::standin {

struct RecordedRequest {
    std::string method;
    std::string target;  // path with query
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::string peer;  // "address:port" of the connection it came on

    [[nodiscard]] std::string Header(const std::string& name) const;
};

// A fixed answer for one path, instead of the built-in behaviour.
struct ScriptedAnswer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    int delayMs = 0;
    std::string location = {};  // Location header, for redirects
    // Further headers, such as "Content-Encoding" for a body given already compressed.
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// The traces of one profiled run, answered by cli-traces in place of the
// built-in ones once `readyAfterPolls` polls have answered "not ready".
struct ScriptedTraces {
    std::string traces;  // a JSON list of traces; empty: never ready
    int readyAfterPolls = 0;
};

struct Project {
    std::string organization;
    std::string name;
    std::vector<std::string> hosts;
    std::string apiKey;  // the signature is derived from it
};

class Service {
public:
    Service(std::string token, std::vector<Project> projects);
    ~Service();

    // Listens on 127.0.0.1; plain HTTP without certificate files, HTTPS with them.
    // Port 0 picks a free port. Returns the port.
    int Start(int port = 0, const std::string& certFile = "", const std::string& keyFile = "");
    void Stop();
    std::string BaseUrl() const;

    void Script(const std::string& path, ScriptedAnswer answer);
    // Answers for `path` in order, one per request; the last repeats once the
    // others are used. Replaces a single scripted answer of the path.
    void ScriptInOrder(const std::string& path, std::vector<ScriptedAnswer> answers);
    // Back to the built-in behaviour for `path`.
    void Unscript(const std::string& path);
    // Paths whose scripted answer was never requested: a test that scripts an
    // answer it never triggers tests nothing.
    std::vector<std::string> UnusedScripts() const;
    // Serves as a plain forward HTTP proxy too: a request in absolute form
    // (http://host:port/path) is passed on to that port on 127.0.0.1, so tests
    // can name made-up hosts.
    void EnableForwardProxy() { forwardProxy_ = true; }
    // How many cli-traces polls answer "not ready" before the traces appear.
    void SetTracesDelay(int polls) { tracesDelay_ = polls; }
    // How long each cli-traces answer takes, ready or not (a busy service);
    // answers to several connections are delayed at the same time.
    void SetTracesAnswerDelay(int milliseconds) { tracesAnswerDelayMs_ = milliseconds; }
    // The traces of the profiling sessions handed out from now on, in order:
    // the first session handed out gets the first entry, and so on. Sessions
    // beyond the list get the built-in traces.
    void ScriptTracesInOrder(std::vector<ScriptedTraces> runs);

    std::vector<RecordedRequest> Requests() const;
    std::vector<RecordedRequest> RequestsTo(const std::string& pathPrefix) const;
    int Connections() const;

private:
    void route();
    void dispatch(const httplib::Request& req, httplib::Response& res);
    void cliSettings(const httplib::Request& req, httplib::Response& res);
    void profilingHash(httplib::Response& res);
    void traces(const httplib::Request& req, httplib::Response& res, const std::string& project);
    void event(const httplib::Request& req, httplib::Response& res, const std::string& project);
    void tracepointRule(httplib::Response& res);
    void reportProfiled(const httplib::Request& req, httplib::Response& res);
    void page(const httplib::Request& req, httplib::Response& res);
    std::string settingsJson() const;

    std::string token_;
    std::vector<Project> projects_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::string scheme_ = "http";
    int port_ = 0;
    std::atomic<int> tracesDelay_{0};
    std::atomic<int> tracesAnswerDelayMs_{0};
    std::atomic<bool> forwardProxy_{false};

    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::map<std::string, ScriptedAnswer> scripted_;
    std::map<std::string, std::vector<ScriptedAnswer>> scriptedInOrder_;
    std::map<std::string, std::size_t> answeredInOrder_;  // path -> requests answered from its list
    std::set<std::string> unrequestedScripts_;
    std::vector<std::string> unscriptedUnused_;
    std::map<std::string, std::string> sessions_;  // reference -> session
    std::map<std::string, std::string> profiled_;  // reference -> transaction
    std::map<std::string, int> polls_;             // reference -> cli-traces polls
    std::vector<ScriptedTraces> scriptedRuns_;
    std::map<std::string, ScriptedTraces> scriptedByReference_;
    int counter_ = 0;
};

// Reads a script file: a JSON object from path to a list of answers, each
// {"status": 200, "body": ..., "delayMs": 0, "contentType": ..., "location": ...,
// "headers": {...}}, every member optional; a body that is not a string is
// sent as compact JSON. The error names what is wrong.
std::expected<std::map<std::string, std::vector<ScriptedAnswer>>, std::string> ReadScript(const std::string& text);

// The app-name signature the service hands out: hex HMAC-SHA-256 of the
// project name keyed with its API key.
std::string Signature(const std::string& projectName, const std::string& apiKey);

}  // namespace morvalen::standin
