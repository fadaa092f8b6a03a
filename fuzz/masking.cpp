#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "targets.hpp"
#include "utils/http_client.hpp"
#include "utils/http_trace.hpp"
#include "utils/strings.hpp"

namespace morvalen::fuzz {

namespace {

// A secret of 8 to 40 letters and digits made from the input's bytes, its
// first an upper-case letter past F: no escape the trace writes ("\x1b",
// "\u009b", "[12 more bytes not shown]") can end in the start of one, so a
// secret found in the trace was shown, not made up by the escaping.
std::string secretFrom(std::string_view seed) {
    static constexpr std::string_view kLetters = "GHIJKLMNOPQRSTUVWXYZ";
    static constexpr std::string_view kRest = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string secret;
    secret += kLetters[seed.empty() ? 0 : static_cast<unsigned char>(seed[0]) % kLetters.size()];
    const std::size_t length = 8 + (seed.size() > 1 ? static_cast<unsigned char>(seed[1]) % 33u : 0u);
    for (std::size_t i = 1; i < length; ++i)
        secret += kRest[i + 1 < seed.size() ? static_cast<unsigned char>(seed[i + 1]) % kRest.size() : i];
    return secret;
}

// Every "@1" in `text` replaced by the token, every "@2" by the API key: the
// fuzzer places them anywhere, also inside JSON strings and addresses.
std::string planted(std::string_view text, const std::string& token, const std::string& key) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '@' && i + 1 < text.size() && (text[i + 1] == '1' || text[i + 1] == '2')) {
            out += text[i + 1] == '1' ? token : key;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// The API trace's masking: the input's first line seeds the token and the
// API key, the other lines (with "@1" and "@2" standing for them) become a
// request's address, header value and body, an answer's reason, header and
// body, a redirect, a failure and a note. Neither secret may appear in
// what the trace writes.
int ApiTrace(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> lines = utils::Split(AsText(data, size), '\n');
    const auto line = [&lines](std::size_t i) { return i < lines.size() ? std::string_view(lines[i]) : ""; };
    const std::string first(line(0));
    const std::string token = secretFrom(first.substr(0, first.size() / 2));
    const std::string key = secretFrom(first.substr(first.size() / 2));
    const auto part = [&](std::size_t i) { return planted(line(i), token, key); };

    std::ostringstream sink;
    utils::HttpTrace trace(sink, {key});
    utils::HttpRequest request{"POST", part(1), {{"Authorization", "Bearer " + token}, {"X-Note", part(2)}}, part(3)};
    trace.Request(request, "morvalen/fuzz");
    utils::HttpResponse response;
    response.status = 200;
    response.reason = part(4);
    response.headers = {{part(5), part(6)}, {"Set-Cookie", part(6)}};
    response.body = part(7) + "\n" + part(8);
    response.proxy = part(9);
    trace.Response(response);
    trace.Redirect(part(10), "");
    trace.Failure(part(11));
    trace.Note(part(12));

    const std::string written = sink.str();
    if (written.find(token) != std::string::npos || written.find(key) != std::string::npos) std::abort();
    return 0;
}

}  // namespace morvalen::fuzz
