#pragma once
// Percent-decoding of request URLs and reading parameters from a query or a form body: the one
// place where the server, the token stage and the diagnostics listener turn escaped text into
// bytes.

#include <optional>
#include <string>
#include <string_view>

namespace rest {

// A URL path with each %XX as its byte. A '%' not followed by two hex digits stays as it is: a
// path with a broken escape still reaches the router, and its 404, rather than failing the request.
std::string UnescapePath(std::string_view path);

// One name or value of a query or form body: "+" is a space, %XX its byte. nullopt when an escape
// is broken.
std::optional<std::string> UnescapeQuery(std::string_view text);

// How a parameter's name is compared with the one asked for.
enum class NameMatch {
    kLiteral,    // as spelled on the wire
    kUnescaped,  // after UnescapeQuery
};

// The first value of `name` in an urlencoded text ("a=1&b=2"), unescaped; a pair without "=" has
// the empty value. Pairs that hold a ';', or that do not unescape, are skipped as if absent.
std::optional<std::string> QueryValue(std::string_view text, std::string_view name,
                                      NameMatch match = NameMatch::kLiteral);

}  // namespace rest
