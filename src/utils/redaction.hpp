#pragma once

#include <string>
#include <string_view>
#include <vector>

// Keeping secrets out of diagnostic output: what users paste into bug reports
// must never carry their token or an API key, not even in part.
namespace morvalen::utils {

inline constexpr std::string_view kSecretMask = "****";

// `text` with every occurrence of each non-empty secret, also in its URL
// escaped forms, replaced by "****". Longer secrets are replaced first, so a
// secret that contains another leaves no remnant.
std::string MaskSecrets(std::string_view text, std::vector<std::string> secrets);

// True for JSON member names that hold credentials: the name contains
// "token", "key", "secret" or "password", in any case.
bool IsSecretMemberName(std::string_view name);

// JSON text with the value of every secret member (whatever its type) replaced
// by "****"; everything else is kept byte for byte. The scan needs no parse
// tree, so any text, malformed or deeply nested, is handled in one pass.
std::string MaskJsonSecretMembers(std::string_view json);

}  // namespace morvalen::utils
