#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/network_module.hpp"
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
// - The transport itself (libcurl, in the network module, loaded on the
//   first request) limits set-up times and answer sizes; see net::Transport.
// - Transport errors read: Post "<address>": <reason>, the address with its
//   password hidden and control characters made visible.
// The value of a "Location:" header line, blanks trimmed; nothing for other lines.
std::optional<std::string> LocationFromHeaderLine(std::string_view line);
// `location` resolved against the address `base`; empty when it cannot be
// parsed (or the network module, whose URL parser this is, cannot be loaded).
std::string ResolveLocation(const std::string& base, const std::string& location);

class HttpClient {
public:
    HttpClient(Environment env, std::string userAgent);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    std::expected<HttpResponse, std::string> Do(HttpRequest request);

private:
    std::expected<net::ExchangeResult, std::string> once(const HttpRequest& request);

    Environment env_;
    std::string userAgent_;
    net::NetworkModule* module_ = nullptr;       // loaded on the first request
    std::unique_ptr<net::Transport> transport_;  // its connection cache serves every request
};

}  // namespace morvalen::utils
