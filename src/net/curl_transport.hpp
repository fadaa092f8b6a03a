#pragma once

#include <memory>
#include <string>

#include "net/network_module.hpp"

namespace morvalen::net {

// A transport on one libcurl easy handle, whose connection cache serves every exchange.
std::unique_ptr<Transport> NewCurlTransport();

// `location` resolved against `base` with libcurl's URL parser; empty when it cannot be parsed.
std::string ResolveWithCurl(const std::string& base, const std::string& location);

}  // namespace morvalen::net
