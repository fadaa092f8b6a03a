// Whom the client trusts: the choice between the system's hashed directory
// and its bundle, and the variables that replace them. Real handshakes with
// each choice are in tests/integration/network_module_test.cpp.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/cli_runner.hpp"
#include "utils/http_client.hpp"

namespace morvalen::utils {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// A directory holding the given (empty) files.
std::string directoryWith(const ScratchDir& scratch, const std::string& name, const std::vector<std::string>& files) {
    // Returns the full path, which the cases pass on as a directory name. Parent directories are
    // created as needed, and an empty list of files still leaves a directory.
    std::string dir = scratch / name;
    fs::create_directories(dir);
    for (const auto& file : files) testing::WriteFile(fmt::format("{}/{}", dir, file), "");
    return dir;
}

TEST(TrustStore, HashLinksAreEightHexDigitsADotAndASequenceNumber) {
    ScratchDir scratch;
    // One matching name is enough, whatever else the directory holds. The files are empty and are
    // not links, so the answer rests on their names. Hex digits may be in either case, and the
    // number may have several digits, as in 5AD8A5D6.12.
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
        // A new directory for every case, so that a matching file from one cannot turn the next
        // one true.
        const std::string dir = directoryWith(scratch, "case" + std::to_string(n++), files);
        EXPECT_EQ(HasHashLinks(dir), expected) << ::testing::PrintToString(files);
    }
    // A missing directory and an empty path both count as having no links.
    EXPECT_FALSE(HasHashLinks(scratch / "missing"));
    EXPECT_FALSE(HasHashLinks(""));
}

TEST(TrustStore, TheHashedDirectoryReplacesTheBundleUnlessAVariableNamesTheRoots) {
    ScratchDir scratch;
    // Both directories hold a bundle file, and they differ in the hash link, which is what the
    // choice turns on.
    const std::string hashed = directoryWith(scratch, "hashed", {"ca-certificates.crt", "5ad8a5d6.0"});
    const std::string plain = directoryWith(scratch, "plain", {"ca-certificates.crt", "Test_Root.pem"});
    // Lies in the hashed directory even for the cases that pair it with the plain one. That does
    // not matter, because the bundle and the directory are given as separate paths.
    const std::string bundle = hashed + "/ca-certificates.crt";
    struct Case {
        std::vector<std::string> env;
        net::SystemTrust system;
        TrustStore expected;
    };
    // Without variables, a directory with hash links empties caFile. Otherwise the bundle is kept
    // and the directory is passed on beside it, though the source text names the bundle alone. If
    // there is no bundle, the text names the directory, and with neither it says just system
    // roots.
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
        // Several cases share the same variables, so the label adds both system paths to tell them
        // apart.
        const std::string label = ::testing::PrintToString(c.env) + " " + c.system.bundle + " " + c.system.directory;
        EXPECT_EQ(chosen.caFile, c.expected.caFile) << label;
        EXPECT_EQ(chosen.caDirectory, c.expected.caDirectory) << label;
        EXPECT_EQ(chosen.source, c.expected.source) << label;
    }
}

}  // namespace
}  // namespace morvalen::utils
