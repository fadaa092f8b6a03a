#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "utils/http_client.hpp"

namespace morvalen::utils {

// Writes the exchanges of an HttpClient to a diagnostic stream, one line per
// item, with secrets masked so the output can be shared:
//   > POST <url>               the request, its headers and body
//   < 200 OK (12 ms, new connection, direct)
//                              the answer, its headers and body
//   * redirect to <url>        a redirect followed
//   * error: <transport error>
//   * <note>                   a remark of the caller's
// Bodies are cut after 2 KiB. The Authorization header shows as "Bearer ****";
// the bearer token of every request and the extra `secrets` show as "****"
// wherever they occur, also escaped inside JSON strings; JSON members named
// like credentials show "****", and so do the values of Cookie, Set-Cookie
// and headers named like credentials.
class HttpTrace {
public:
    explicit HttpTrace(std::ostream& sink, std::vector<std::string> secrets = {});

    void Request(const HttpRequest& request, std::string_view userAgent);
    void Response(const HttpResponse& response);
    // `withheld`: why the Authorization header is not sent on ("to another
    // host", "over plain http"); empty while it is.
    void Redirect(const std::string& url, std::string_view withheld);
    void Failure(const std::string& error);
    void Note(const std::string& text);

    // A trace with the same secrets writing to `sink`: exchanges made at the
    // same time each write to their own, and the caller appends them whole,
    // one after the other, so that no two interleave.
    [[nodiscard]] HttpTrace WritingTo(std::ostream& sink) const { return HttpTrace(sink, secrets_); }
    // Writes `text`, which `other` (made by WritingTo) wrote, and masks the
    // tokens it saw from now on.
    void Append(const HttpTrace& other, std::string_view text);

    static constexpr std::size_t kBodyLimit = 2048;

private:
    [[nodiscard]] std::string mask(std::string_view text) const;
    [[nodiscard]] std::string maskHeaderValue(std::string_view name, std::string_view value) const;
    void line(std::string_view marker, std::string_view text);
    void body(std::string_view marker, std::string_view body);

    std::ostream& sink_;
    std::vector<std::string> secrets_;
};

// True when MORVALEN_DEBUG, a comma-separated list, names `topic`.
bool DebugTopicEnabled(std::string_view debugVariable, std::string_view topic);

}  // namespace morvalen::utils
