#pragma once
// The JSON layer of the service's records. A record declares its fields once, in a field table
// (JSON key, member, omitempty); encoding, decoding and %v printing all walk that table.
//
//   struct EpochInfo {
//       std::string Active;
//       std::string Inactive;
//       JSON_FIELDS(EpochInfo, JSON_FIELD(Active, "active"), JSON_FIELD(Inactive, "inactive"))
//   };
//
// Decoding: a key matches a field exactly or, failing that, case-insensitively; unknown keys are
// ignored; absent keys and nulls leave the zero value; a value of the wrong JSON type, an integer
// out of its field's range or a fraction for an integer field fails the whole decode; byte lists
// are standard base64 with padding. Encoding: fields in table order, omitempty drops zero values,
// "<", ">" and "&" are escaped, invalid UTF-8 becomes U+FFFD, a nil list or map is null and an
// empty one is [] or {}, map keys are sorted.

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "errs/errs.h"

namespace json {

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    std::string_view name;  // the member's name, as %+v prints it
    bool omitempty;
};

template <class T, class M>
constexpr Field<T, M> MakeField(std::string_view key, M T::*member, std::string_view name, bool omitempty) {
    return Field<T, M>{key, member, name, omitempty};
}

#define JSON_FIELD(member, key) ::json::MakeField(key, &Self::member, #member, false)
#define JSON_FIELD_OMITEMPTY(member, key) ::json::MakeField(key, &Self::member, #member, true)
// kTypeName names the record in decode errors; a file-local record that is only encoded never
// reads it, which clang would report.
#define JSON_FIELDS(Type, ...)                                            \
    [[maybe_unused]] static constexpr std::string_view kTypeName = #Type; \
    static constexpr auto Fields() {                                      \
        using Self = Type;                                                \
        return std::make_tuple(__VA_ARGS__);                              \
    }

template <class T>
concept Record = requires {
    T::Fields();
};

// A list that, like a list nobody made, encodes as null while it is nil: empty and never marked
// as made. Decoding a JSON array (even []) marks it made.
template <class T>
class Slice : public std::vector<T> {
  public:
    using std::vector<T>::vector;
    Slice() = default;
    Slice(std::vector<T> v) : std::vector<T>(std::move(v)), made_(true) {}  // NOLINT
    static Slice Empty() {
        Slice s;
        s.made_ = true;
        return s;
    }
    bool IsNil() const { return this->empty() && !made_; }
    void MarkMade() { made_ = true; }

  private:
    bool made_ = false;
};

// Raw bytes: base64 in JSON.
using Bytes = Slice<uint8_t>;

// A map with text keys that, like Slice, is null while nil.
template <class V>
class Map : public std::map<std::string, V> {
  public:
    using std::map<std::string, V>::map;
    Map() = default;
    bool IsNil() const { return this->empty() && !made_; }
    void MarkMade() { made_ = true; }

  private:
    bool made_ = false;
};

// ---- Decoding --------------------------------------------------------------------------------

enum class Kind { Null, Bool, Int64, Uint64, Double, String, Array, Object };
const char* KindName(Kind kind);

class Value;

// A non-owning callable reference used to walk arrays and objects without exposing the parser.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
  public:
    template <class F>
    FnRef(F& f)
        : obj_(&f), call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(a...); }) {}  // NOLINT
    R operator()(A... a) const { return call_(obj_, a...); }

  private:
    void* obj_;
    R (*call_)(void*, A...);
};

// One value of a parsed document; valid while the document is. Scalars are read out when the
// value is made, so the accessors cost nothing.
class Value {
  public:
    Kind kind() const { return kind_; }
    bool IsNull() const { return kind_ == Kind::Null; }
    bool GetBool() const { return b_; }
    int64_t GetInt64() const { return i_; }
    uint64_t GetUint64() const { return u_; }
    double GetDouble() const { return d_; }
    std::string_view GetString() const { return s_; }
    // Elements of an array or fields of an object.
    size_t Size() const;
    errs::Error ForEachElement(FnRef<errs::Error(const Value&)> fn) const;
    errs::Error ForEachField(FnRef<errs::Error(std::string_view, const Value&)> fn) const;

    Kind kind_ = Kind::Null;
    bool b_ = false;
    int64_t i_ = 0;
    uint64_t u_ = 0;
    double d_ = 0;
    std::string_view s_;
    alignas(8) unsigned char storage_[16];  // the parser's element, for arrays and objects
};

// What a failed decode ran into. The path is only collected on the way out of a failure, so a
// successful decode pays nothing for it.
struct DecodeContext {
    bool typeError = false;
    Kind kind = Kind::Null;
    std::string_view goType;
    std::vector<std::string_view> failedPath;  // innermost key first
    // Set by Check: a slice's elements are decoded one over the other into a single one, which is
    // then dropped, so a document is checked against its type without the cost of keeping it.
    bool keepNoElements = false;
};

// A value of the wrong JSON type (or out of range) at the current place; Unmarshal turns it into
// a text naming the field.
errs::Error TypeError(DecodeContext& ctx, const Value& v, std::string_view goType);
bool IsTypeError(const errs::Error& err);
errs::Error TypeErrorText(const DecodeContext& ctx, std::string_view record);
// The same fault reported by a type's own decoder, which does not know its place.
errs::Error UnmarshalTypeError(const Value& v, std::string_view goType);
errs::Error DecodeBase64(std::string_view text, std::vector<uint8_t>& out);
bool EqualFoldASCII(std::string_view a, std::string_view b);

template <class T>
errs::Error DecodeValue(const Value& v, T& out, DecodeContext& ctx);

template <class T>
concept HasJsonDecode = requires(const Value& v, T& out, DecodeContext& ctx) {
    { JsonDecode(v, out, ctx) } -> std::same_as<errs::Error>;
};

template <class T, size_t I>
errs::Error DecodeFieldAt(T& obj, const Value& v, DecodeContext& ctx) {
    constexpr auto f = std::get<I>(T::Fields());
    errs::Error err = DecodeValue(v, obj.*(f.member), ctx);
    if (err && IsTypeError(err)) ctx.failedPath.push_back(f.key);
    return err;
}

template <class T>
using FieldDecoder = errs::Error (*)(T&, const Value&, DecodeContext&);

template <class T, size_t... Is>
constexpr auto MakeFieldDecoders(std::index_sequence<Is...>) {
    return std::array<FieldDecoder<T>, sizeof...(Is)>{&DecodeFieldAt<T, Is>...};
}

template <class T, size_t... Is>
constexpr auto FieldKeys(std::index_sequence<Is...>) {
    return std::array<std::string_view, sizeof...(Is)>{std::get<Is>(T::Fields()).key...};
}

template <Record T>
errs::Error DecodeRecord(const Value& v, T& out, DecodeContext& ctx) {
    constexpr size_t n = std::tuple_size_v<decltype(T::Fields())>;
    static constexpr auto decoders = MakeFieldDecoders<T>(std::make_index_sequence<n>());
    static constexpr auto keys = FieldKeys<T>(std::make_index_sequence<n>());
    if (v.kind() != Kind::Object) return TypeError(ctx, v, T::kTypeName);
    // Peers write keys in table order, so the field after the last match is tried first.
    size_t hint = 0;
    auto onField = [&](std::string_view key, const Value& fv) -> errs::Error {
        size_t found = n;
        if (hint < n && keys[hint] == key) {
            found = hint;
        } else {
            for (size_t i = 0; i < n; ++i) {
                if (keys[i] == key) {
                    found = i;
                    break;
                }
            }
        }
        if (found == n) {
            for (size_t i = 0; i < n; ++i) {
                if (EqualFoldASCII(keys[i], key)) {
                    found = i;
                    break;
                }
            }
        }
        if (found == n) return {};
        hint = found + 1;
        return decoders[found](out, fv, ctx);
    };
    return v.ForEachField(onField);
}

template <class T>
struct IsSlice : std::false_type {};
template <class T>
struct IsSlice<Slice<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<Map<V>> : std::true_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};
template <class T>
struct IsStdVector : std::false_type {};
template <class T, class A>
struct IsStdVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
constexpr std::string_view GoKindName() {
    if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return "int64";
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return "int32";
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return "uint64";
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return "uint32";
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        return "uint8";
    } else if constexpr (std::is_floating_point_v<T>) {
        return "float64";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "string";
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return "[]uint8";
    } else if constexpr (Record<T>) {
        return T::kTypeName;
    } else {
        return "value";
    }
}

template <class T>
errs::Error DecodeValue(const Value& v, T& out, DecodeContext& ctx) {
    if constexpr (HasJsonDecode<T>) {
        return JsonDecode(v, out, ctx);
    } else {
        const Kind k = v.kind();
        if (k == Kind::Null) return {};
        if constexpr (std::is_same_v<T, bool>) {
            if (k != Kind::Bool) return TypeError(ctx, v, "bool");
            out = v.GetBool();
        } else if constexpr (std::is_integral_v<T>) {
            using Lim = std::numeric_limits<T>;
            if (k == Kind::Int64) {
                const int64_t x = v.GetInt64();
                if constexpr (std::is_signed_v<T>) {
                    if (x < static_cast<int64_t>(Lim::min()) || x > static_cast<int64_t>(Lim::max())) {
                        return TypeError(ctx, v, GoKindName<T>());
                    }
                } else {
                    if (x < 0 || static_cast<uint64_t>(x) > static_cast<uint64_t>(Lim::max())) {
                        return TypeError(ctx, v, GoKindName<T>());
                    }
                }
                out = static_cast<T>(x);
            } else if (k == Kind::Uint64) {
                const uint64_t x = v.GetUint64();
                if (x > static_cast<uint64_t>(Lim::max())) return TypeError(ctx, v, GoKindName<T>());
                out = static_cast<T>(x);
            } else {
                return TypeError(ctx, v, GoKindName<T>());
            }
        } else if constexpr (std::is_floating_point_v<T>) {
            if (k == Kind::Double) {
                out = static_cast<T>(v.GetDouble());
            } else if (k == Kind::Int64) {
                out = static_cast<T>(v.GetInt64());
            } else if (k == Kind::Uint64) {
                out = static_cast<T>(v.GetUint64());
            } else {
                return TypeError(ctx, v, GoKindName<T>());
            }
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (k != Kind::String) return TypeError(ctx, v, "string");
            out.assign(v.GetString());
        } else if constexpr (std::is_same_v<T, Bytes>) {
            if (k != Kind::String) return TypeError(ctx, v, "[]uint8");
            out.clear();
            out.MarkMade();
            if (auto err = DecodeBase64(v.GetString(), out)) return err;
        } else if constexpr (Record<T>) {
            return DecodeRecord(v, out, ctx);
        } else if constexpr (IsSlice<T>::value || IsStdVector<T>::value) {
            if (k != Kind::Array) return TypeError(ctx, v, "slice");
            out.clear();
            if constexpr (IsSlice<T>::value) out.MarkMade();
            if (ctx.keepNoElements) {
                // Decoding an element depends only on the text, never on what the element held.
                typename T::value_type element{};
                auto onElement = [&](const Value& ev) -> errs::Error {
                    return DecodeValue(ev, element, ctx);
                };
                return v.ForEachElement(onElement);
            }
            out.reserve(v.Size());
            auto onElement = [&](const Value& ev) -> errs::Error {
                out.emplace_back();
                return DecodeValue(ev, out.back(), ctx);
            };
            return v.ForEachElement(onElement);
        } else if constexpr (IsStdArray<T>::value) {
            if (k != Kind::Array) return TypeError(ctx, v, "array");
            // Extra elements are dropped and missing ones stay zero.
            size_t i = 0;
            out = T{};
            auto onElement = [&](const Value& ev) -> errs::Error {
                if (i >= out.size()) return {};
                return DecodeValue(ev, out[i++], ctx);
            };
            return v.ForEachElement(onElement);
        } else if constexpr (IsMap<T>::value) {
            if (k != Kind::Object) return TypeError(ctx, v, "map");
            out.clear();
            if constexpr (requires { out.MarkMade(); }) out.MarkMade();
            auto onField = [&](std::string_view key, const Value& fv) -> errs::Error {
                typename T::mapped_type value{};
                if (auto err = DecodeValue(fv, value, ctx)) return err;
                out.insert_or_assign(std::string(key), std::move(value));
                return {};
            };
            return v.ForEachField(onField);
        } else {
            static_assert(sizeof(T) == 0, "no JSON decoding for this type");
        }
        return {};
    }
}

// Bytes past a text's end that the parser may read. A std::string with that much room beyond its
// size is parsed where it lies; any other text is first copied into a buffer that has it.
inline constexpr size_t kParsePadding = 64;

// A text to parse, and whether the kParsePadding bytes past its end may be read (their values do
// not matter). Made implicitly from any text, so that callers pass theirs as they always have.
class ParseText {
  public:
    ParseText(std::string_view text) : text_(text) {}
    ParseText(const char* text) : text_(text) {}
    ParseText(const std::string& text)
        : text_(text), padded_(text.capacity() - text.size() >= kParsePadding) {}
    std::string_view text() const { return text_; }
    bool padded() const { return padded_; }

  private:
    std::string_view text_;
    bool padded_ = false;
};

// Parses `text` and decodes it into `out`. Fails on malformed JSON, trailing data, or any
// field that does not fit its type.
template <class T>
errs::Error Unmarshal(ParseText text, T& out);

// What a document would cost to decode, measured in one pass over the text with no allocation,
// valid JSON or not, so that an oversized document can be refused before decoding costs anything.
struct DocumentSize {
    // At least the number of elements of the arrays that are members of the top-level object:
    // a bound on the records a request body can decode into.
    size_t memberArrayElements = 0;
    // At least the number of values (objects, arrays, members, elements) at any depth: what the
    // parsed document's memory grows with.
    size_t nodes = 0;
};
DocumentSize MeasureDocument(std::string_view text);

// Decides on a parsed document from its measure, before any of it is decoded: an error refuses it.
using Admit = FnRef<errs::Error(const DocumentSize&)>;

// The parsing half of Unmarshal, shared by every type.
errs::Error ParseAndVisit(ParseText text, FnRef<errs::Error(const Value&)> visit);
// The same, with the parsed document's measure handed to `admit` before `visit`. For text that
// parses, the measure is the one MeasureDocument takes of it, read off the parse for a fraction of
// the cost; text that does not parse is never admitted, and its error is returned.
errs::Error ParseAndVisit(ParseText text, Admit admit, FnRef<errs::Error(const Value&)> visit);

// Unmarshal that keeps none of the elements of the slices it meets (they are left empty): the
// same checks, with the same errors, for a caller that needs only the other fields.
template <class T>
errs::Error Check(ParseText text, T& out);

// Unmarshal, or with `keepNoElements` Check, of a document `admit` may refuse once it has parsed.
template <class T>
errs::Error UnmarshalAdmitted(ParseText text, T& out, bool keepNoElements, Admit admit);

namespace detail {

template <class T>
auto Decoder(T& out, bool keepNoElements) {
    return [&out, keepNoElements](const Value& root) -> errs::Error {
        DecodeContext ctx;
        ctx.keepNoElements = keepNoElements;
        errs::Error err = DecodeValue(root, out, ctx);
        if (err && IsTypeError(err)) {
            if constexpr (Record<T>) {
                return TypeErrorText(ctx, T::kTypeName);
            } else {
                return TypeErrorText(ctx, "");
            }
        }
        return err;
    };
}

template <class T>
errs::Error Unmarshal(ParseText text, T& out, bool keepNoElements) {
    auto visit = Decoder(out, keepNoElements);
    return ParseAndVisit(text, visit);
}

}  // namespace detail

template <class T>
errs::Error UnmarshalAdmitted(ParseText text, T& out, bool keepNoElements, Admit admit) {
    auto visit = detail::Decoder(out, keepNoElements);
    return ParseAndVisit(text, admit, visit);
}

template <class T>
errs::Error Unmarshal(ParseText text, T& out) {
    return detail::Unmarshal(text, out, false);
}

template <class T>
errs::Error Check(ParseText text, T& out) {
    return detail::Unmarshal(text, out, true);
}

// A decoded body together with the bytes it came from, for the routes that forward bodies as
// they were received.
template <class T>
struct WithRaw {
    std::string raw;
    T value;
};

// ---- Encoding --------------------------------------------------------------------------------

void AppendString(std::string& out, std::string_view s);
void AppendBase64(std::string& out, const uint8_t* data, size_t size);
void AppendDouble(std::string& out, double v);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

template <class T>
concept HasJsonEncode = requires(std::string& out, const T& v) {
    JsonEncode(out, v);
};

template <class T>
void EncodeValue(std::string& out, const T& v);

template <class T>
bool IsEmptyValue(const T& v) {
    if constexpr (HasJsonEncode<T> && requires { JsonIsEmpty(v); }) {
        return JsonIsEmpty(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return v == 0;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return v.empty();
    } else if constexpr (IsStdArray<T>::value) {
        return std::tuple_size_v<T> == 0;
    } else if constexpr (requires { v.size(); } && !Record<T>) {
        return v.size() == 0;
    } else {
        return false;  // records and other structured values are never empty
    }
}

// Each field's `,"key":`, made once per record type from its table, so that a field costs one
// append before its value rather than four. Keys are the table's own plain ASCII: no escaping.
template <Record T>
struct KeyTexts {
    static constexpr size_t kFields = std::tuple_size_v<decltype(T::Fields())>;
    static constexpr size_t kBytes =
        std::apply([](const auto&... f) { return (size_t{0} + ... + (f.key.size() + 4)); }, T::Fields());
    struct Table {
        std::array<char, kBytes + 1> text{};
        std::array<size_t, kFields + 1> start{};
    };
    static constexpr Table kTable = [] {
        Table t;
        size_t at = 0;
        size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        t.start[i++] = at;
                        t.text[at++] = ',';
                        t.text[at++] = '"';
                        for (const char c : f.key) t.text[at++] = c;
                        t.text[at++] = '"';
                        t.text[at++] = ':';
                    }(),
                    ...);
            },
            T::Fields());
        t.start[i] = at;
        return t;
    }();
    // With its comma: the first field written drops it.
    static std::string_view Of(size_t field) {
        return {kTable.text.data() + kTable.start[field], kTable.start[field + 1] - kTable.start[field]};
    }
};

template <Record T>
void EncodeRecord(std::string& out, const T& v) {
    out += '{';
    bool first = true;
    size_t field = 0;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    const std::string_view key = KeyTexts<T>::Of(field++);
                    const auto& member = v.*(f.member);
                    if (f.omitempty && IsEmptyValue(member)) return;
                    out.append(first ? key.substr(1) : key);
                    first = false;
                    EncodeValue(out, member);
                }(),
                ...);
        },
        T::Fields());
    out += '}';
}

template <class T>
void EncodeValue(std::string& out, const T& v) {
    if constexpr (HasJsonEncode<T>) {
        JsonEncode(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        AppendInt(out, v);
    } else if constexpr (std::is_integral_v<T>) {
        AppendUint(out, v);
    } else if constexpr (std::is_floating_point_v<T>) {
        AppendDouble(out, v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        AppendString(out, std::string_view(v));
    } else if constexpr (std::is_same_v<T, Bytes>) {
        if (v.IsNil()) {
            out += "null";
        } else {
            AppendBase64(out, v.data(), v.size());
        }
    } else if constexpr (Record<T>) {
        EncodeRecord(out, v);
    } else if constexpr (IsMap<T>::value) {
        if constexpr (requires { v.IsNil(); }) {
            if (v.IsNil()) {
                out += "null";
                return;
            }
        }
        out += '{';
        bool first = true;
        for (const auto& [key, value] : v) {
            if (!first) out += ',';
            first = false;
            AppendString(out, key);
            out += ':';
            EncodeValue(out, value);
        }
        out += '}';
    } else if constexpr (requires {
                             v.begin();
                             v.end();
                         }) {
        if constexpr (requires { v.IsNil(); }) {
            if (v.IsNil()) {
                out += "null";
                return;
            }
        }
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            EncodeValue(out, e);
        }
        out += ']';
    } else {
        static_assert(sizeof(T) == 0, "no JSON encoding for this type");
    }
}

template <class T>
std::string Marshal(const T& v) {
    std::string out;
    EncodeValue(out, v);
    return out;
}

template <class T>
void MarshalTo(std::string& out, const T& v) {
    EncodeValue(out, v);
}

}  // namespace json
