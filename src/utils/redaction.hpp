#pragma once

#include <functional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

// Keeping secrets out of diagnostic output: what users paste into bug reports
// must never carry their token or an API key, not even in part.
namespace morvalen::utils {

inline constexpr std::string_view kSecretMask = "****";

// Issued tokens and keys are long random strings; a value shorter than this
// (a placeholder, a test value) would mask ordinary words in every line
// instead, so it is never masked.
inline constexpr std::size_t kShortestMaskedSecret = 8;

// The values of `candidates` worth masking, each once: those of at least
// kShortestMaskedSecret characters. Every list of secrets to mask is built
// through this one rule.
std::vector<std::string> SecretsToMask(std::vector<std::string> candidates);

// `text` with every occurrence of each non-empty secret, also in its URL
// escaped forms, replaced by "****". Longer secrets are replaced first, so a
// secret that contains another leaves no remnant.
std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets);

// MaskSecrets with the forms of the secrets worked out once, for masking
// many texts (every entry of a big history) with one list.
class SecretMask {
public:
    explicit SecretMask(const std::vector<std::string>& secrets);
    [[nodiscard]] std::string Apply(std::string_view text) const;
    [[nodiscard]] bool Empty() const { return forms_.empty(); }

private:
    std::vector<std::string> forms_;  // longest first
};

// True for JSON member names that hold credentials: the name contains
// "token", "key", "secret" or "password", in any case.
bool IsSecretMemberName(std::string_view name);

// True for HTTP headers whose value is a credential: Cookie, Set-Cookie and
// names that contain "token", "key", "secret", "password" or "auth", in any case.
bool IsSecretHeaderName(std::string_view name);

// JSON text with every string literal that, once its escapes are decoded
// (\/, \uXXXX, ...), contains one of the secrets written again with the
// secret masked; everything else is kept byte for byte.
std::string MaskSecretsInJsonStrings(std::string_view json, const std::vector<std::string>& secrets);

// Passes everything written to it on to `target`, with the secrets that
// `secrets` names at that moment masked. Each piece written at once (a whole
// string) is masked as one: the tool writes every text in one piece, so no
// piece holds part of a secret. Not owned: `target`.
class MaskingStreambuf : public std::streambuf {
public:
    MaskingStreambuf(std::streambuf* target, std::function<std::vector<std::string>()> secrets)
        : target_(target), secrets_(std::move(secrets)) {}

protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int_type overflow(int_type c) override;
    int sync() override { return target_->pubsync(); }

private:
    std::streambuf* target_;
    std::function<std::vector<std::string>()> secrets_;
};

// JSON text with the value of every secret member (whatever its type) replaced
// by "****"; everything else is kept byte for byte. The scan needs no parse
// tree, so any text, malformed or deeply nested, is handled in one pass.
std::string MaskJsonSecretMembers(std::string_view json);

}  // namespace morvalen::utils
