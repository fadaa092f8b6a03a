// Whom the client trusts: the choice between the system's hashed directory
// and its bundle, the variables that replace them, and real handshakes
// through the network module with each choice.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/service_fixture.hpp"
#include "utils/http_client.hpp"
#include "utils/network_module.hpp"

namespace morvalen::utils {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// A directory holding the given (empty) files.
std::string DirectoryWith(const ScratchDir& scratch, const std::string& name, const std::vector<std::string>& files) {
    const std::string dir = scratch / name;
    fs::create_directories(dir);
    for (const auto& file : files) testing::WriteFile(dir + "/" + file, "");
    return dir;
}

TEST(TrustStore, HashLinksAreEightHexDigitsADotAndASequenceNumber) {
    ScratchDir scratch;
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{}, false},
        {{"ca-certificates.crt", "Test_Root.pem", "README"}, false},
        {{"ca.pem", "5ad8a5d6.0"}, true},
        {{"5AD8A5D6.12"}, true},
        {{"5ad8a5d6.r0"}, false},  // a revocation list, not a certificate
        {{"5ad8a5d.0"}, false},
        {{"5ad8a5dg.0"}, false},
        {{"5ad8a5d6."}, false},
        {{"5ad8a5d6.0.pem"}, false},
        {{"5ad8a5d6_0"}, false},
    };
    int n = 0;
    for (const auto& [files, expected] : cases) {
        const std::string dir = DirectoryWith(scratch, "case" + std::to_string(n++), files);
        EXPECT_EQ(HasHashLinks(dir), expected) << ::testing::PrintToString(files);
    }
    EXPECT_FALSE(HasHashLinks(scratch / "missing"));
    EXPECT_FALSE(HasHashLinks(""));
}

TEST(TrustStore, TheHashedDirectoryReplacesTheBundleUnlessAVariableNamesTheRoots) {
    ScratchDir scratch;
    const std::string hashed = DirectoryWith(scratch, "hashed", {"ca-certificates.crt", "5ad8a5d6.0"});
    const std::string plain = DirectoryWith(scratch, "plain", {"ca-certificates.crt", "Test_Root.pem"});
    const std::string bundle = hashed + "/ca-certificates.crt";
    struct Case {
        std::vector<std::string> env;
        net::SystemTrust system;
        TrustStore expected;
    };
    const std::vector<Case> cases = {
        {{}, {bundle, hashed}, {"", hashed, "system roots (directory " + hashed + ")"}},
        {{}, {bundle, plain}, {bundle, plain, "system roots (bundle " + bundle + ")"}},
        {{}, {bundle, ""}, {bundle, "", "system roots (bundle " + bundle + ")"}},
        {{}, {"", plain}, {"", plain, "system roots (directory " + plain + ")"}},
        {{}, {"", ""}, {"", "", "system roots"}},
        // Empty variables count as unset.
        {{"SSL_CERT_FILE=", "SSL_CERT_DIR="},
         {bundle, hashed},
         {"", hashed, "system roots (directory " + hashed + ")"}},
        // A variable replaces only its own kind, whatever the directory holds.
        {{"SSL_CERT_FILE=/corp/ca.pem"}, {bundle, hashed}, {"/corp/ca.pem", hashed, "SSL_CERT_FILE /corp/ca.pem"}},
        {{"SSL_CERT_DIR=/corp/certs"}, {bundle, hashed}, {bundle, "/corp/certs", "SSL_CERT_DIR /corp/certs"}},
        {{"SSL_CERT_FILE=/corp/ca.pem", "SSL_CERT_DIR=/corp/certs"},
         {bundle, plain},
         {"/corp/ca.pem", "/corp/certs", "SSL_CERT_FILE /corp/ca.pem, SSL_CERT_DIR /corp/certs"}},
    };
    for (const auto& c : cases) {
        const TrustStore chosen = ChooseTrustStore(Environment(c.env), c.system);
        const std::string label = ::testing::PrintToString(c.env) + " " + c.system.bundle + " " + c.system.directory;
        EXPECT_EQ(chosen.caFile, c.expected.caFile) << label;
        EXPECT_EQ(chosen.caDirectory, c.expected.caDirectory) << label;
        EXPECT_EQ(chosen.source, c.expected.source) << label;
    }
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
        const std::string dir = scratch / name;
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
