#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
};

// An HTTPS client for the service. One instance serves a whole process, so
// the requests of one command share a kept-alive connection.
//
// - Certificates are always verified, against the system's roots or the
//   bundle and directory named by SSL_CERT_FILE and SSL_CERT_DIR.
// - Proxies come from the conventional variables (see ProxyFor).
// - Redirects are followed here, not by libcurl: 301/302/303 become a GET
//   without body, 307/308 repeat the request; the Authorization header only
//   goes to the same host or its subdomains, and never over plain http once
//   the chain started on https; the tenth redirect fails.
// - Only http and https addresses are accepted; a header holding a control
//   character is never sent.
// - TCP must connect within 30 s, TLS be done 10 s later; no overall limit.
// - At most 32 MiB of a (decoded) answer body are kept; past that the
//   transfer stops and the request fails.
// - Transport errors read: Post "<address>": <reason>, the address with its
//   password hidden and control characters made visible.
// The value of a "Location:" header line, blanks trimmed; nothing for other lines.
std::optional<std::string> LocationFromHeaderLine(std::string_view line);
// `location` resolved against the address `base`; empty when it cannot be parsed.
std::string ResolveLocation(const std::string& base, const std::string& location);

class HttpClient {
public:
    HttpClient(Environment env, std::string userAgent);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    std::expected<HttpResponse, std::string> Do(HttpRequest request);

private:
    struct Transport;
    std::expected<HttpResponse, std::string> once(const HttpRequest& request, std::string& location);

    Environment env_;
    std::string userAgent_;
    std::unique_ptr<Transport> transport_;  // created on the first request
};

}  // namespace morvalen::utils
