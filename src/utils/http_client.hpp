#pragma once

#include <expected>
#include <memory>
#include <string>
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
//   goes to the same host or its subdomains; the tenth redirect fails.
// - Only http and https addresses are accepted.
// - Transport errors read: Post "<address>": <reason>.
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
