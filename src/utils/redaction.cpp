/*
 * Replaces secrets in text with kSecretMask, by two routes. One searches for known secret values:
 * SecretMask prepares the forms to look for, and MaskSecrets, MaskSecretsInJsonStrings and
 * MaskingStreambuf all end in its Apply. The other goes by JSON member names and masks the value
 * that follows, whatever it holds. Both JSON functions copy the text as they walk it with
 * JsonScanner, which treats an unclosed string, object or array as reaching the end of the text
 * instead of failing.
 */
#include "utils/redaction.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "utils/strings.hpp"
#include "utils/url.hpp"

namespace morvalen::utils {

namespace {

// The search resumes behind the inserted mask, so a `what` made of asterisks cannot match its own
// replacement forever. An empty `what` would match at every position and never finish, hence the
// early return.
void replaceAll(std::string& text, std::string_view what) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + kSecretMask.size())) {
        text.replace(at, what.size(), kSecretMask);
    }
}

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Scanning positions in JSON text; each returns the index just after what it skipped.
struct JsonScanner {
    std::string_view text;

    // `quote` is the index of the opening quote. A backslash skips the character after it, so an
    // escaped quote does not end the string: in "a\"b" the scan passes index 3 and returns 6.
    [[nodiscard]] std::size_t stringEnd(std::size_t quote) const {
        for (std::size_t i = quote + 1; i < text.size(); ++i) {
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == '"') {
                return i + 1;
            }
        }
        return text.size();
    }

    [[nodiscard]] std::size_t blanksEnd(std::size_t i) const {
        while (i < text.size() && isJsonBlank(text[i])) ++i;
        return i;
    }

    // `i` must stand on the first character of the value. When there is no value, as before a
    // comma or closing bracket, `i` comes back unchanged, which callers can use to tell that
    // nothing was there.
    [[nodiscard]] std::size_t valueEnd(std::size_t i) const {
        if (i >= text.size()) return i;
        if (text[i] == '"') return stringEnd(i);
        if (text[i] == '{' || text[i] == '[') {
            std::size_t depth = 0;
            while (i < text.size()) {
                const char c = text[i];
                // Strings are skipped whole, so brackets inside them do not change the depth.
                if (c == '"') {
                    i = stringEnd(i);
                    continue;
                }
                if (c == '{' || c == '[') ++depth;
                // Both kinds of bracket share one count and are not matched against each other.
                // The first character is an opening one, so depth is at least 1 whenever a closing
                // one is met.
                if ((c == '}' || c == ']') && --depth == 0) return i + 1;
                ++i;
            }
            return i;
        }
        while (i < text.size() && !isJsonBlank(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
        return i;
    }
};

// The member name of a quoted JSON string, escapes decoded where possible.
std::string memberName(std::string_view quoted) {
    auto decoded = nlohmann::json::parse(quoted, nullptr, false);
    return decoded.is_string() ? decoded.get<std::string>() : std::string(quoted);
}

}  // namespace

std::vector<std::string> SecretsToMask(std::vector<std::string> candidates) {
    std::erase_if(candidates, [](const std::string& secret) { return secret.size() < kShortestMaskedSecret; });
    std::sort(candidates.begin(), candidates.end());
    // std::unique drops only adjacent duplicates, so it relies on the sort above.
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
}

SecretMask::SecretMask(const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        forms_.push_back(secret);
        forms_.push_back(PathEscape(secret));
        forms_.push_back(QueryEscape(secret));
    }
    std::sort(forms_.begin(), forms_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string SecretMask::Apply(std::string_view text) const {
    std::string masked(text);
    for (const auto& form : forms_) replaceAll(masked, form);
    return masked;
}

std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets) {
    return SecretMask(secrets).Apply(text);
}

// The words match anywhere in the name, so "monkey" counts as secret too. A word added here also
// widens IsSecretHeaderName, which calls this.
bool IsSecretMemberName(std::string_view name) {
    constexpr std::array<std::string_view, 4> kWords = {"token", "key", "secret", "password"};
    const std::string lower = ToLowerAscii(name);
    return std::any_of(kWords.begin(), kWords.end(),
                       [&lower](std::string_view word) { return lower.find(word) != std::string::npos; });
}

bool IsSecretHeaderName(std::string_view name) {
    return EqualFoldAscii(name, "Cookie") || EqualFoldAscii(name, "Set-Cookie") || IsSecretMemberName(name) ||
           ToLowerAscii(name).find("auth") != std::string::npos;
}

std::string MaskSecretsInJsonStrings(std::string_view json, const std::vector<std::string>& secrets) {
    const JsonScanner scan{json};
    std::string out;
    out.reserve(json.size());
    std::size_t i = 0;
    while (i < json.size()) {
        const std::size_t quote = json.find('"', i);
        // Without a further quote, `quote - i` exceeds what is left and substr cuts it to the rest
        // of the text, which is copied before the loop ends.
        out += json.substr(i, quote - i);
        if (quote == std::string_view::npos) break;
        const std::size_t end = scan.stringEnd(quote);
        const std::string_view quoted = json.substr(quote, end - quote);
        auto decoded = nlohmann::json::parse(quoted, nullptr, false);
        std::string masked;
        if (decoded.is_string()) masked = MaskSecrets(decoded.get<std::string>(), secrets);
        // Only a string that masking changed is encoded again; the others keep their original
        // escapes. A literal that does not parse is copied as it stands.
        if (decoded.is_string() && masked != decoded.get<std::string>()) {
            // The replace handler writes a replacement character for invalid UTF-8, where the
            // default one would throw.
            out += nlohmann::json(masked).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } else {
            out += quoted;
        }
        i = end;
    }
    return out;
}

// cppcheck-suppress unusedFunction ; called by std::ostream through the vtable
std::streamsize MaskingStreambuf::xsputn(const char* text, std::streamsize count) {
    const std::string masked = MaskSecrets(std::string_view(text, static_cast<std::size_t>(count)), secrets_());
    const auto size = static_cast<std::streamsize>(masked.size());
    // The masked text may differ in length from the original, but the stream compares the result
    // with `count`. So full success reports `count`, and a short write reports 0.
    return target_->sputn(masked.data(), size) == size ? count : 0;
}

// cppcheck-suppress unusedFunction ; called by std::ostream through the vtable
MaskingStreambuf::int_type MaskingStreambuf::overflow(int_type c) {
    // An eof argument carries no character to write; not_eof reports success, as returning eof
    // would mean failure.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return target_->sputc(traits_type::to_char_type(c));
}

std::string MaskJsonSecretMembers(std::string_view json) {
    const JsonScanner scan{json};
    std::string out;
    out.reserve(json.size());
    std::size_t i = 0;
    while (i < json.size()) {
        if (json[i] != '"') {
            out += json[i++];
            continue;
        }
        const std::size_t end = scan.stringEnd(i);
        const std::string_view quoted = json.substr(i, end - i);
        out += quoted;
        i = end;
        // Only member names are followed by a colon.
        const std::size_t colon = scan.blanksEnd(end);
        // A string that is a value, or a member with an ordinary name, is already copied; the scan
        // goes on right behind it, so secret members nested in ordinary objects are still found.
        if (colon >= json.size() || json[colon] != ':' || !IsSecretMemberName(memberName(quoted))) continue;
        const std::size_t value = scan.blanksEnd(colon + 1);
        out += json.substr(end, value - end);
        const std::size_t valueEnd = scan.valueEnd(value);
        // A missing value gets no mask. Otherwise the whole value becomes one string: {"token":
        // [1, "a"], "id": 2} turns into {"token": "****", "id": 2}.
        if (valueEnd > value) out.append("\"").append(kSecretMask).append("\"");
        i = valueEnd;
    }
    return out;
}
}  // namespace morvalen::utils
