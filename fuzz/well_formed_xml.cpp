/*
 * Decides whether a text is well-formed XML within a small subset. IsWellFormedXml first checks
 * the bytes as UTF-8 made of allowed characters, then lets a Reader walk the same text by
 * recursive descent. The reader's methods share one cursor, at_, which moves only forward and
 * never beyond the end of text_; that bound keeps substr(at_) from throwing. A method that returns
 * false may leave the cursor anywhere, so its caller must pass the failure up at once instead of
 * trying another rule.
 */
#include "well_formed_xml.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace morvalen::fuzz {

namespace {

// The XML 1.0 Char production.
bool allowed(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Every byte sequence valid UTF-8 (shortest form, no surrogates) of allowed characters.
bool validCharacters(std::string_view text) {
    // Each pass decodes one character, starting at its lead byte: the bytes C3 A9 give n = 2, c =
    // 3 from the lead, then (3 << 6) | 0x29 = 0xE9.
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The leading one bits give the length; 0 marks a stray continuation byte or a lead that
        // no character can have.
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        const std::uint32_t lead = b;
        std::uint32_t c = n == 1 ? lead : lead & (0x7Fu >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            c = (c << 6) | (next & 0x3F);
        }
        // Indexed by n: the smallest value that needs that many bytes. C0 80 decodes to 0, below
        // 0x80, and is refused as overlong.
        const std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < shortest[n] || (c >= 0xD800 && c <= 0xDFFF) || !allowed(c)) return false;
        i += n;
    }
    return true;
}

bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':' || c == '.';
}

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool Document() {
        // The declaration counts only at the very first byte; after a leading blank, element()
        // meets "<?" and fails on the empty name.
        if (text_.starts_with("<?xml ")) {
            const std::size_t end = text_.find("?>");
            if (end == std::string_view::npos) return false;
            at_ = end + 2;
        }
        blanks();
        if (!element()) return false;
        blanks();
        return at_ == text_.size();
    }

private:
    void blanks() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t' || text_[at_] == '\r'))
            ++at_;
    }

    std::string name() {
        const std::size_t start = at_;
        while (at_ < text_.size() && nameChar(text_[at_])) ++at_;
        return std::string(text_.substr(start, at_ - start));
    }

    // A reference after its '&': a named one or a character reference to an allowed character.
    bool reference() {
        // The ';' may lie far ahead, beyond a closing quote or a tag, but such a body matches
        // neither a name nor a run of digits and is refused below.
        const std::size_t end = text_.find(';', at_);
        if (end == std::string_view::npos) return false;
        const std::string_view body = text_.substr(at_, end - at_);
        at_ = end + 1;
        if (body == "amp" || body == "lt" || body == "gt" || body == "quot" || body == "apos") return true;
        // At most 8 characters keep value within 32 bits: seven decimal digits reach 9999999, six
        // hex digits 0xFFFFFF.
        if (!body.starts_with("#") || body.size() < 2 || body.size() > 8) return false;
        const bool hex = body[1] == 'x';
        std::uint32_t value = 0;
        for (const char c : body.substr(hex ? 2 : 1)) {
            const int digit = (c >= '0' && c <= '9')          ? c - '0'
                              : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                              : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                              : -1;
            if (digit < 0) return false;
            value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
        }
        // A bare "#x" runs no pass of the loop and is refused by its length.
        return body.size() > (hex ? 2u : 1u) && allowed(value);
    }

    bool attributeValue() {
        if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) return false;
        const char quote = text_[at_++];
        while (at_ < text_.size() && text_[at_] != quote) {
            const char c = text_[at_++];
            if (c == '<') return false;
            if (c == '&' && !reference()) return false;
        }
        if (at_ >= text_.size()) return false;
        ++at_;
        return true;
    }

    bool element() {
        if (at_ >= text_.size() || text_[at_] != '<') return false;
        ++at_;
        const std::string tag = name();
        if (tag.empty()) return false;
        std::vector<std::string> attributes;
        for (;;) {
            // In b="1"c="2" the cursor stands on c after the first value, blanks() skips nothing
            // and at_ still equals before. The two tag endings are tested first because they need
            // no blank.
            const std::size_t before = at_;
            blanks();
            if (text_.substr(at_).starts_with("/>")) {
                at_ += 2;
                return true;
            }
            if (at_ < text_.size() && text_[at_] == '>') {
                ++at_;
                break;
            }
            if (at_ == before) return false;  // attributes are separated by blanks
            std::string attribute = name();
            if (attribute.empty() || at_ >= text_.size() || text_[at_] != '=') return false;
            for (const auto& seen : attributes) {
                if (seen == attribute) return false;
            }
            attributes.push_back(std::move(attribute));
            ++at_;
            if (!attributeValue()) return false;
        }
        // Content: text, references and child elements, then the end tag.
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (text_.substr(at_).starts_with("</")) {
                at_ += 2;
                if (name() != tag) return false;
                blanks();
                if (at_ >= text_.size() || text_[at_] != '>') return false;
                ++at_;
                return true;
            }
            if (c == '<') {
                if (!element()) return false;
            } else if (c == '&') {
                ++at_;
                if (!reference()) return false;
            } else if (c == '>' && text_.substr(at_ >= 2 ? at_ - 2 : 0).starts_with("]]>")) {
                // A '>' alone is fine in text, but XML forbids the sequence "]]>" there; it is
                // noticed at its last character by looking two back.
                return false;
            } else {
                ++at_;
            }
        }
        return false;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

bool IsWellFormedXml(std::string_view text) { return validCharacters(text) && Reader(text).Document(); }

}  // namespace morvalen::fuzz
