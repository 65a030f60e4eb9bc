/*
 * Decodes percent escapes in one left-to-right pass and looks parameters up in urlencoded text.
 * Path and query decoding share one hex reader but differ on a broken escape: the path decoder
 * copies it through, the query decoder gives up. The lookup splits on the raw separators first and
 * decodes afterwards, so an escaped separator stays part of its name or value.
 */
#include "rest/url.h"

namespace rest {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte of the escape at text[i] ('%'), or -1 when two hex digits do not follow.
int EscapedByte(std::string_view text, size_t i) {
    // Both digits must lie inside the text: at i = 0, "%4" fails here, while "%41" goes on to give
    // 4 * 16 + 1 = 65.
    if (i + 2 >= text.size()) return -1;
    const int hi = HexValue(text[i + 1]);
    const int lo = HexValue(text[i + 2]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

std::string UnescapePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%') {
            if (const int byte = EscapedByte(path, i); byte >= 0) {
                out += static_cast<char>(byte);
                // Together with the loop's own step this passes the whole escape, so decoded bytes
                // are not decoded again: "%2541" gives "%41".
                i += 2;
                continue;
            }
        }
        out += path[i];
    }
    return out;
}

std::optional<std::string> UnescapeQuery(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            const int byte = EscapedByte(text, i);
            if (byte < 0) return std::nullopt;
            out += static_cast<char>(byte);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<std::string> QueryValue(std::string_view text, std::string_view name, NameMatch match) {
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        const auto eq = pair.find('=');
        const std::string_view rawName = pair.substr(0, eq);
        const std::string_view rawValue =
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (match == NameMatch::kLiteral) {
            if (rawName != name) continue;
        } else if (const auto decoded = UnescapeQuery(rawName); !decoded || *decoded != name) {
            continue;
        }
        // A value with a broken escape does not end the search: "a=%zz&a=1" gives "1" for a.
        if (auto value = UnescapeQuery(rawValue)) return value;
    }
    return std::nullopt;
}

}  // namespace rest
