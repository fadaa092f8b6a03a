// The default trust, with nothing in the environment naming roots: the test's
// authority is added to the system store the way an administrator does it
// (a file in /usr/local/share/ca-certificates, then update-ca-certificates),
// and removed again however the test ends. It needs root and skips without.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "support/service_fixture.hpp"
#include "utils/http_client.hpp"
#include "utils/network_module.hpp"

namespace morvalen::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLocalAuthorities = "/usr/local/share/ca-certificates";
// Every file a test or a benchmark adds there starts so; under the lock, any
// such file is a leftover of a run that was killed.
constexpr const char* kAddedPrefix = "morvalen-trust-test-";
// Held while the system store is changed, by this test and by the benchmark,
// in any worktree: update-ca-certificates --fresh briefly removes every link.
constexpr const char* kLockFile = "/tmp/morvalen-system-trust.lock";

std::string UpdateCommand() {
    for (const char* path : {"/usr/sbin/update-ca-certificates", "/sbin/update-ca-certificates"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return "";
}

// The authority in `caFile` trusted system-wide while this object lives.
class SystemAuthority {
public:
    SystemAuthority(const std::string& caFile, std::string update) : update_(std::move(update)) {
        lock_ = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_ < 0 || flock(lock_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + std::string(kLockFile));
        bool leftovers = false;
        for (const auto& entry : fs::directory_iterator(kLocalAuthorities)) {
            if (entry.path().filename().string().starts_with(kAddedPrefix)) leftovers = fs::remove(entry.path());
        }
        if (leftovers) run({"--fresh"});
        added_ = std::string(kLocalAuthorities) + "/" + kAddedPrefix + std::to_string(getpid()) + ".crt";
        fs::copy_file(caFile, added_, fs::copy_options::overwrite_existing);
        run({});
    }
    ~SystemAuthority() {
        std::error_code ignored;
        fs::remove(added_, ignored);
        try {
            run({"--fresh"});
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        close(lock_);
    }
    SystemAuthority(const SystemAuthority&) = delete;
    SystemAuthority& operator=(const SystemAuthority&) = delete;

private:
    void run(std::vector<std::string> args) const {
        args.insert(args.begin(), update_);
        auto result = RunProgram(update_, args, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
        if (result.status != 0) throw std::runtime_error("update-ca-certificates failed: " + result.err);
    }

    std::string update_;
    std::string added_;
    int lock_ = -1;
};

// Server certificates for 127.0.0.1 that must each be refused, plus the good
// one, made in `dir` with the openssl command.
struct Certificates {
    explicit Certificates(std::string where) : dir(std::move(where)) {
        const std::string script = "set -e; cd '" + dir + R"('
new_ca() { openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" -keyout "$1.key" -out "$1.pem" 2>/dev/null; }
request() { openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$1.key" -out "$1.csr" 2>/dev/null; }
sign() {  # name ca extensions
  printf 'subjectAltName=%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
new_ca ca 'Morvalen Test System CA'
new_ca stranger 'Unknown Test CA'
request good; sign good ca 'IP:127.0.0.1,DNS:localhost'
request wronghost; sign wronghost ca 'DNS:other.test'
request unknown; sign unknown stranger 'IP:127.0.0.1'
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout selfsigned.key -out selfsigned.pem 2>/dev/null
request expired
mkdir -p db; : > db/index.txt; echo 01 > db/serial
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=db/index.txt\nserial=db/serial\nnew_certs_dir=db\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n' > ca.cnf
printf 'subjectAltName=IP:127.0.0.1\n' > expired.ext
openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200102000000Z -extfile expired.ext 2>/dev/null
)";
        auto result = RunProgram("/bin/sh", {"sh", "-c", script}, {"PATH=/usr/bin:/bin"});
        if (result.status != 0) throw std::runtime_error("openssl failed: " + result.err);
    }
    [[nodiscard]] std::string Cert(const std::string& name) const { return dir + "/" + name + ".pem"; }
    [[nodiscard]] std::string Key(const std::string& name) const { return dir + "/" + name + ".key"; }
    std::string dir;
};

class SystemTrust : public ServiceFixture {
protected:
    // A stand-in on TLS with the named certificate, and settings pointing at it.
    std::unique_ptr<standin::Service> Serve(const Certificates& certificates, const std::string& name) {
        auto server = std::make_unique<standin::Service>(kToken, DefaultProjects());
        server->Start(0, certificates.Cert(name), certificates.Key(name));
        WriteSettings(R"({"token":")" + std::string(kToken) + R"(","endpoint":")" + server->BaseUrl() + R"("})");
        return server;
    }
    static std::string TransportError(const standin::Service& server) {
        return "Error: \nPost \"" + server.BaseUrl() + "/apps/api/cli-settings\": ";
    }
};

TEST_F(SystemTrust, AnAuthorityAddedByTheAdministratorIsTrustedAndNothingElse) {
    const std::string update = UpdateCommand();
    if (geteuid() != 0 || update.empty() || !fs::is_directory(kLocalAuthorities))
        GTEST_SKIP() << "changing the system's trust store needs root and update-ca-certificates";
    // Nothing in the environment names roots (BaseEnvironment has none of the variables).
    for (const auto& variable : env) ASSERT_FALSE(variable.starts_with("SSL_CERT_")) << variable;
    auto module = utils::LoadNetworkModule();
    ASSERT_TRUE(module) << module.error();
    const net::SystemTrust system = (*module)->SystemTrustStore();
    const Certificates certificates(scratch.Path().string());

    std::unique_ptr<standin::Service> good;
    {
        const SystemAuthority added(certificates.Cert("ca"), update);
        const std::string source = utils::ChooseTrustStore(utils::Environment{}, system).source;
        // Debian's update-ca-certificates keeps the hashed directory beside the bundle.
        EXPECT_TRUE(utils::HasHashLinks(system.directory)) << system.directory;

        good = Serve(certificates, "good");
        auto listed = Run({"list"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("  - acme/shop\n"), std::string::npos) << listed.out;
        auto doctor = Run({"doctor"});
        EXPECT_NE(doctor.out.find("[OK] service: " + good->BaseUrl() + ", direct (loopback); trust " + source +
                                  "; 2 project(s) in "),
                  std::string::npos)
            << doctor.out;

        const std::vector<std::pair<std::string, std::string>> refused = {
            {"selfsigned", "SSL certificate problem: self-signed certificate"},
            {"unknown", "SSL certificate problem: unable to get local issuer certificate"},
            {"wronghost", "no alternative certificate subject name matches target host name '127.0.0.1'"},
            {"expired", "SSL certificate problem: certificate has expired"},
        };
        for (const auto& [name, reason] : refused) {
            auto server = Serve(certificates, name);
            auto result = Run({"list"});
            EXPECT_EQ(result.status, 10) << name;
            EXPECT_TRUE(result.err.starts_with(TransportError(*server))) << name << ": " << result.err;
            EXPECT_NE(result.err.find(reason), std::string::npos) << name << ": " << result.err;
            EXPECT_TRUE(server->RequestsTo("/apps/api/cli-settings").empty()) << name;
        }
        good = Serve(certificates, "good");
    }
    // Removed again, the authority is trusted no more.
    auto after = Run({"list"});
    EXPECT_EQ(after.status, 10);
    EXPECT_TRUE(after.err.starts_with(TransportError(*good) + "SSL certificate problem: unable to get local issuer"))
        << after.err;
}

}  // namespace
}  // namespace morvalen::testing
