// The module's single instance and its one exported symbol, which answers
// with the build tag before anything else is called. The build hides
// every other symbol, so nothing of libcurl's or OpenSSL's world leaks into
// the tool's namespace.
#include <openssl/err.h>
#include <openssl/evp.h>

#include "net/curl_transport.hpp"
#include "net/network_module.hpp"

namespace morvalen::net {

namespace {

std::string toHex(const unsigned char* bytes, std::size_t length) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0x0F];
    }
    return hex;
}

class Module final : public NetworkModule {
public:
    std::unique_ptr<Transport> NewTransport() override { return NewCurlTransport(); }

    SystemTrust SystemTrustStore() override {
        // The answer never changes while the process runs.
        static const SystemTrust trust = CurlSystemTrust();
        return trust;
    }

    std::string ResolveLocation(const std::string& base, const std::string& location) override {
        return ResolveWithCurl(base, location);
    }

    std::expected<std::string, std::string> HmacSha256Hex(std::string_view key, std::string_view message) override {
        unsigned char digest[EVP_MAX_MD_SIZE];
        std::size_t length = 0;
        // An empty key is passed as a one-byte buffer of length 0: OpenSSL refuses a null key.
        const char emptyKey = 0;
        if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &emptyKey : key.data(), key.size(),
                      reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, sizeof digest,
                      &length) == nullptr) {
            char reason[256] = {};
            ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
            return std::unexpected(std::string("HMAC-SHA-256 failed: ") + reason);
        }
        return toHex(digest, length);
    }
};

}  // namespace

}  // namespace morvalen::net

namespace {

morvalen::net::NetworkModule* instance() {
    static morvalen::net::Module module;
    return &module;
}

constexpr morvalen::net::ModuleEntry kEntry{morvalen::net::kBuildTag, instance};

}  // namespace

extern "C" __attribute__((visibility("default"))) const morvalen::net::ModuleEntry* MORVALEN_NET_ENTRY() {
    return &kEntry;
}
