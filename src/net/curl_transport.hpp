#pragma once

#include <memory>
#include <string>

#include "net/network_module.hpp"

namespace morvalen::net {

// A transport on one libcurl easy handle, whose connection cache serves every exchange.
std::unique_ptr<Transport> NewCurlTransport();

// Where libcurl was built to find the trusted roots; OpenSSL's built-in
// default for the bundle or the directory that libcurl does not name.
SystemTrust CurlSystemTrust();

// `location` resolved against `base` with libcurl's URL parser; empty when it cannot be parsed.
std::string ResolveWithCurl(const std::string& base, const std::string& location);

}  // namespace morvalen::net
