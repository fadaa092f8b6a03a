/*
 * Prints HTTP exchanges to a stream as marked lines with secrets replaced. Text is masked first,
 * then goes through line(), which makes it fit for a terminal and writes it; bodies are split into
 * such lines by body(). The masking methods share secrets_, which Request() extends with the
 * bearer token it finds, so Request() has to run before Response() or Failure() for that token to
 * be masked there. Append() joins the output and secrets of a second trace to this one.
 */
#include "utils/http_trace.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "utils/redaction.hpp"
#include "utils/terminal_text.hpp"
#include "utils/url.hpp"
#include "utils/strings.hpp"

namespace morvalen::utils {

namespace {

constexpr std::string_view kBearer = "Bearer ";

// Also behind a byte-order mark or the ")]}'" line some services put in
// front of JSON so that it cannot be run as a script.
bool looksLikeJson(std::string_view body) {
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    // Without a line feed find() returns npos, so min() drops the whole body and the answer is
    // false instead of remove_prefix() running past the end.
    if (body.starts_with(")]}'")) body.remove_prefix(std::min(body.size(), body.find('\n')));
    const auto first = body.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && (body[first] == '{' || body[first] == '[');
}

}  // namespace

HttpTrace::HttpTrace(std::ostream& sink, std::vector<std::string> secrets)
    : sink_(sink), secrets_(std::move(secrets)) {}

std::string HttpTrace::mask(std::string_view text) const { return MaskSecrets(text, secrets_); }

std::string HttpTrace::maskHeaderValue(std::string_view name, std::string_view value) const {
    return IsSecretHeaderName(name) ? std::string(kSecretMask) : mask(value);
}

void HttpTrace::line(std::string_view marker, std::string_view text) {
    if (text.empty()) marker = marker.substr(0, 1);  // no trailing blank
    // Control characters would let an answer rewrite the user's terminal.
    sink_ << marker << ForTerminal(text) << '\n';
}

void HttpTrace::body(std::string_view marker, std::string_view content) {
    if (content.empty()) return;
    // Masked whole before it is cut, so no secret is shown in part.
    const std::string masked =
        mask(looksLikeJson(content) ? MaskSecretsInJsonStrings(MaskJsonSecretMembers(content), secrets_)
                                    : std::string(content));
    // The limit counts masked bytes: a body of 3000 bytes after masking shows 2048 and then "[952
    // more bytes not shown]".
    const std::string_view shown = std::string_view(masked).substr(0, std::min(masked.size(), kBodyLimit));
    line(marker, "");
    std::vector<std::string> lines = Split(shown, '\n');
    if (shown.ends_with('\n')) lines.pop_back();  // a final line feed ends the last line
    for (auto& text : lines) {
        if (text.ends_with('\r')) text.pop_back();
        line(marker, text);
    }
    if (masked.size() > shown.size()) {
        line(marker, fmt::format("[{} more bytes not shown]", masked.size() - shown.size()));
    }
}

void HttpTrace::Request(const HttpRequest& request, std::string_view userAgent) {
    for (const auto& [name, value] : request.headers) {
        // Tokens are collected before the first line is written, since the URL, another header or
        // the body may repeat them. The size check keeps a bare "Bearer " from adding an empty
        // secret.
        if (EqualFoldAscii(name, "Authorization") && value.starts_with(kBearer) && value.size() > kBearer.size()) {
            const std::string token = value.substr(kBearer.size());
            if (std::find(secrets_.begin(), secrets_.end(), token) == secrets_.end()) secrets_.push_back(token);
        }
    }
    line("> ", request.method + " " + mask(RedactPassword(request.url)));
    for (const auto& [name, value] : request.headers) {
        // Authorization shows this fixed text whatever its scheme or value.
        line("> ",
             name + ": " + (EqualFoldAscii(name, "Authorization") ? "Bearer ****" : maskHeaderValue(name, value)));
    }
    line("> ", "User-Agent: " + std::string(userAgent));
    body("> ", request.body);
    sink_.flush();
}

void HttpTrace::Response(const HttpResponse& response) {
    const std::string status = response.reason.empty() ? std::to_string(response.status)
                                                       : fmt::format("{} {}", response.status, response.reason);
    const std::string route = response.proxy.empty() ? "direct" : "via proxy " + RedactPassword(response.proxy);
    line("< ", fmt::format("{} ({} ms, {} connection, {})", mask(status), response.elapsed.count(),
                           response.reusedConnection ? "reused" : "new", mask(route)));
    // Names are masked too, as the server chooses them and could echo a token there.
    for (const auto& [name, value] : response.headers) line("< ", mask(name) + ": " + maskHeaderValue(name, value));
    body("< ", response.body);
    sink_.flush();
}

void HttpTrace::Redirect(const std::string& url, std::string_view withheld) {
    std::string text = "redirect to " + mask(RedactPassword(url));
    if (!withheld.empty()) text.append(" (Authorization not sent ").append(withheld).append(")");
    line("* ", text);
    sink_.flush();
}

void HttpTrace::Failure(const std::string& error) {
    line("* ", "error: " + mask(error));
    sink_.flush();
}

void HttpTrace::Note(const std::string& text) {
    line("* ", mask(text));
    sink_.flush();
}

void HttpTrace::Append(const HttpTrace& other, std::string_view text) {
    for (const auto& secret : other.secrets_) {
        if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) secrets_.push_back(secret);
    }
    // Written as it is: `other` has already masked and escaped it, and its markers and line feeds
    // must stay intact.
    sink_ << text;
    sink_.flush();
}

bool DebugTopicEnabled(std::string_view debugVariable, std::string_view topic) {
    const auto words = Split(debugVariable, ',');
    // Whole words are compared, blanks around them and ASCII case aside: "sql, HTTP" enables
    // "http", but "https" does not.
    return std::any_of(words.begin(), words.end(),
                       [topic](const std::string& word) { return EqualFoldAscii(Trim(word, " \t"), topic); });
}

}  // namespace morvalen::utils
