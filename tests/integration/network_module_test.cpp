// What the tool takes from its network module, through the module itself:
// the platform's trust store, real handshakes with each form of it, the
// resolution of Location headers.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/service_fixture.hpp"
#include "utils/http_client.hpp"
#include "utils/network_module.hpp"

namespace morvalen::utils {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

TEST(NetworkModule, ResolvesLocationsAgainstTheAddressAsked) {
    EXPECT_EQ(ResolveLocation("https://host.test/apps/api/cli-settings", "../moved"), "https://host.test/apps/moved");
    EXPECT_EQ(ResolveLocation("https://host.test/a", "http://other.test:81/b"), "http://other.test:81/b");
}

TEST(TrustStore, ThePlatformNamesItsOwnStore) {
    auto module = LoadNetworkModule();
    ASSERT_TRUE(module) << module.error();
    const net::SystemTrust system = (*module)->SystemTrustStore();
    EXPECT_FALSE(system.bundle.empty() && system.directory.empty());
    EXPECT_TRUE(system.bundle.empty() || fs::path(system.bundle).is_absolute()) << system.bundle;
    EXPECT_TRUE(system.directory.empty() || fs::path(system.directory).is_absolute()) << system.directory;
}

// Handshakes with the stand-in through the module's transport, trusting
// exactly what ChooseTrustStore picked from a made-up system store.
class TrustStoreHandshake : public ::testing::Test {
protected:
    void SetUp() override { service.Start(0, certificates.certFile, certificates.keyFile); }

    // A directory with `caFile` in it, hashed by `openssl rehash` when asked.
    std::string CertificateDirectory(const std::string& name, const std::string& caFile, bool hashed) {
        std::string dir = scratch / name;
        fs::create_directories(dir);
        fs::copy_file(caFile, dir + "/Test_Root.pem");
        if (hashed) {
            auto rehash = testing::RunProgram("/usr/bin/openssl", {"openssl", "rehash", dir}, {"PATH=/usr/bin:/bin"});
            EXPECT_EQ(rehash.status, 0) << rehash.err;
            EXPECT_TRUE(HasHashLinks(dir));
        }
        return dir;
    }

    std::expected<net::ExchangeResult, std::string> Handshake(const TrustStore& trust) {
        auto module = LoadNetworkModule();
        if (!module) return std::unexpected(module.error());
        const std::string base = service.BaseUrl();
        const net::Exchange exchange{
            .url = base + "/apps/api/cli-settings",
            .headers = {{"Authorization", std::string("Bearer ") + testing::kToken}},
            .body = "",
            .userAgent = "morvalen/test",
            .proxy = "",
            .caFile = trust.caFile,
            .caDir = trust.caDirectory,
            .https = true,
            .hostAndPort = base.substr(base.find("//") + 2),
            .timeLimit = {},
            .limits = {},
        };
        return (*module)->NewTransport()->Do(exchange);
    }

    ScratchDir scratch;
    testing::TestCertificates certificates{scratch.Path().string()};
    standin::Service service{testing::kToken, testing::DefaultProjects()};
};

TEST_F(TrustStoreHandshake, TheChosenFormAloneDecides) {
    ScratchDir other;
    const testing::TestCertificates stranger(other.Path().string());
    const Environment none;
    const std::string missingBundle = scratch / "no-such-bundle.crt";

    // The hashed directory serves the handshake on its own: the bundle named beside it does not exist.
    auto hashed = ChooseTrustStore(none, {missingBundle, CertificateDirectory("hashed", certificates.caFile, true)});
    ASSERT_TRUE(hashed.caFile.empty());
    auto answer = Handshake(hashed);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);

    // Without hash links the bundle decides.
    auto plain = ChooseTrustStore(none, {certificates.caFile, CertificateDirectory("plain", stranger.caFile, false)});
    ASSERT_EQ(plain.caFile, certificates.caFile);
    answer = Handshake(plain);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);

    // A hashed directory without the service's authority refuses it, even
    // though the bundle beside it would have trusted it.
    auto unknown = ChooseTrustStore(none, {certificates.caFile, CertificateDirectory("other", stranger.caFile, true)});
    answer = Handshake(unknown);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("SSL certificate problem: unable to get local issuer certificate"), std::string::npos)
        << answer.error();
}

}  // namespace
}  // namespace morvalen::utils
