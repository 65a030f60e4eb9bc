#include "json/json.h"

#include <simdjson.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace json {

namespace dom = simdjson::dom;

namespace {

static_assert(sizeof(dom::element) <= sizeof(Value::storage_));
static_assert(std::is_trivially_copyable_v<dom::element>);

const dom::element& El(const Value& v) { return *reinterpret_cast<const dom::element*>(v.storage_); }

Value Wrap(const dom::element& el) {
    Value v;
    std::memcpy(v.storage_, &el, sizeof(el));
    switch (el.type()) {
        case dom::element_type::NULL_VALUE:
            v.kind_ = Kind::Null;
            break;
        case dom::element_type::BOOL:
            v.kind_ = Kind::Bool;
            v.b_ = el.get_bool().value_unsafe();
            break;
        case dom::element_type::INT64:
            v.kind_ = Kind::Int64;
            v.i_ = el.get_int64().value_unsafe();
            break;
        case dom::element_type::UINT64:
            v.kind_ = Kind::Uint64;
            v.u_ = el.get_uint64().value_unsafe();
            break;
        case dom::element_type::DOUBLE:
            v.kind_ = Kind::Double;
            v.d_ = el.get_double().value_unsafe();
            break;
        case dom::element_type::STRING:
            v.kind_ = Kind::String;
            v.s_ = el.get_string().value_unsafe();
            break;
        case dom::element_type::ARRAY:
            v.kind_ = Kind::Array;
            break;
        case dom::element_type::OBJECT:
            v.kind_ = Kind::Object;
            break;
    }
    return v;
}

// Replaces every byte that is not part of valid UTF-8 by U+FFFD, the way lenient decoders do,
// so that such text is read rather than refused.
std::string SanitizeUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 16);
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const int len = gofmt::DecodeRune(s, i).len;
        if (len > 0) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeBase64Table() {
    std::array<int8_t, 256> t{};
    for (auto& x : t) x = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kBase64Table = MakeBase64Table();

}  // namespace

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "bool";
        case Kind::Int64:
        case Kind::Uint64:
        case Kind::Double:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
    }
    return "value";
}

size_t Value::Size() const {
    dom::array array;
    if (!El(*this).get_array().get(array)) return array.size();
    dom::object object;
    if (!El(*this).get_object().get(object)) return object.size();
    return 0;
}

errs::Error Value::ForEachElement(FnRef<errs::Error(const Value&)> fn) const {
    dom::array array;
    if (El(*this).get_array().get(array)) return errs::NewText("json: not an array");
    for (dom::element e : array) {
        if (auto err = fn(Wrap(e))) return err;
    }
    return {};
}

errs::Error Value::ForEachField(FnRef<errs::Error(std::string_view, const Value&)> fn) const {
    dom::object object;
    if (El(*this).get_object().get(object)) return errs::NewText("json: not an object");
    for (dom::key_value_pair kv : object) {
        if (auto err = fn(kv.key, Wrap(kv.value))) return err;
    }
    return {};
}

namespace {
const errs::Error kTypeErrorMarker = errs::NewText("json: value of the wrong type");
}  // namespace

errs::Error TypeError(DecodeContext& ctx, const Value& v, std::string_view goType) {
    ctx.typeError = true;
    ctx.kind = v.kind();
    ctx.goType = goType;
    ctx.failedPath.clear();
    return kTypeErrorMarker;
}

bool IsTypeError(const errs::Error& err) { return err == kTypeErrorMarker; }

errs::Error TypeErrorText(const DecodeContext& ctx, std::string_view record) {
    std::string where;
    for (auto it = ctx.failedPath.rbegin(); it != ctx.failedPath.rend(); ++it) {
        if (!where.empty()) where += '.';
        where += *it;
    }
    if (record.empty() || where.empty()) {
        return errs::Errorf("json: cannot unmarshal %s into value of type %s", KindName(ctx.kind),
                            ctx.goType);
    }
    return errs::Errorf("json: cannot unmarshal %s into struct field %s.%s of type %s", KindName(ctx.kind),
                        record, where, ctx.goType);
}

errs::Error UnmarshalTypeError(const Value& v, std::string_view goType) {
    return errs::Errorf("json: cannot unmarshal %s into value of type %s", KindName(v.kind()), goType);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

errs::Error DecodeBase64(std::string_view text, std::vector<uint8_t>& out) {
    // Line breaks are skipped, as standard decoders do; anything else outside the alphabet, a
    // missing pad or data after the pad fails.
    uint32_t acc = 0;
    int bits = 0;
    size_t chars = 0;
    size_t pad = 0;
    out.reserve(out.size() + text.size() * 3 / 4);
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++pad;
            ++chars;
            continue;
        }
        const int8_t d = kBase64Table[c];
        if (d < 0 || pad > 0) {
            return errs::Errorf("illegal base64 data at input byte %d", static_cast<int>(i));
        }
        acc = (acc << 6) | static_cast<uint32_t>(d);
        bits += 6;
        ++chars;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    if (chars % 4 != 0 || pad > 2 || (pad > 0 && (chars - pad) % 4 + pad != 4)) {
        return errs::Errorf("illegal base64 data at input byte %d", static_cast<int>(text.size()));
    }
    // Non-zero bits left over in the last character are tolerated, as the standard (non-strict)
    // decoding does.
    return {};
}

namespace {

// Parsers are kept between documents and shared by every thread. A fresh parser allocates about
// 14 bytes per byte of the document, and first touching those pages cost more than the parse; one
// kept per thread would leave that much in each of the many request threads. A few are kept, and
// only those sized for documents of the size agents send.
constexpr size_t kKeptParsers = 4;
constexpr size_t kKeptParserCapacity = 4 << 20;
// Capacity grows in steps, so that documents of about one size do not each grow it a little.
constexpr size_t kParserCapacityStep = 256 << 10;

class ParserPool {
  public:
    std::unique_ptr<dom::parser> Take() {
        {
            std::lock_guard lock(mu_);
            if (!free_.empty()) {
                auto p = std::move(free_.back());
                free_.pop_back();
                return p;
            }
        }
        return std::make_unique<dom::parser>();
    }
    void Give(std::unique_ptr<dom::parser> p) {
        if (p->capacity() > kKeptParserCapacity) return;
        std::lock_guard lock(mu_);
        if (free_.size() < kKeptParsers) free_.push_back(std::move(p));
    }

  private:
    std::mutex mu_;
    std::vector<std::unique_ptr<dom::parser>> free_;
};

ParserPool& Parsers() {
    static ParserPool* pool = new ParserPool();  // never destroyed: threads may parse during exit
    return *pool;
}

}  // namespace

static_assert(kParsePadding >= simdjson::SIMDJSON_PADDING);

namespace {

// The element's array or object, for an element already known to be one.
dom::array ArrayOf(const dom::element& el) {
    dom::array array;
    if (el.get_array().get(array) != simdjson::SUCCESS) return {};
    return array;
}
dom::object ObjectOf(const dom::element& el) {
    dom::object object;
    if (el.get_object().get(object) != simdjson::SUCCESS) return {};
    return object;
}

// Adds the values of `el` and of everything in it to the measure as MeasureDocument counts them in
// valid text: one for the array or object, one for each comma between its elements or members, one
// for each member's colon. Only the parser's structure is read, never a string. False when a count
// reached the most the parser keeps, which the caller must then take from the text.
bool AddValues(const dom::element& el, DocumentSize& size) {
    constexpr size_t kSaturated = 0xFFFFFF;  // what the parser gives for this many or more
    const auto nested = [&size](const dom::element& e) {
        const dom::element_type t = e.type();
        return (t != dom::element_type::ARRAY && t != dom::element_type::OBJECT) || AddValues(e, size);
    };
    if (el.type() == dom::element_type::ARRAY) {
        const dom::array array = ArrayOf(el);
        const size_t n = array.size();
        if (n >= kSaturated) return false;
        size.nodes += 1 + (n > 0 ? n - 1 : 0);
        for (const dom::element e : array) {
            if (!nested(e)) return false;
        }
        return true;
    }
    if (el.type() == dom::element_type::OBJECT) {
        const dom::object object = ObjectOf(el);
        const size_t n = object.size();
        if (n >= kSaturated) return false;
        size.nodes += 1 + (n > 0 ? n - 1 : 0) + n;
        // The iterator's value() does not read the key, as the pair would.
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!nested(it.value())) return false;
        }
    }
    return true;
}

DocumentSize MeasureParsed(const dom::element& root, std::string_view text) {
    DocumentSize size;
    size.nodes = 1;
    if (!AddValues(root, size)) return MeasureDocument(text);
    const auto addIfArray = [&size](const dom::element& e) {
        if (e.type() == dom::element_type::ARRAY) size.memberArrayElements += ArrayOf(e).size();
    };
    if (root.type() == dom::element_type::OBJECT) {
        const dom::object object = ObjectOf(root);
        for (auto it = object.begin(); it != object.end(); ++it) addIfArray(it.value());
    } else if (root.type() == dom::element_type::ARRAY) {
        for (const dom::element e : ArrayOf(root)) addIfArray(e);
    }
    return size;
}

errs::Error Parse(ParseText input, const Admit* admit, FnRef<errs::Error(const Value&)> visit) {
    const std::string_view text = input.text();
    std::unique_ptr<dom::parser> parser = Parsers().Take();
    struct GiveBack {
        std::unique_ptr<dom::parser>& p;
        ~GiveBack() { Parsers().Give(std::move(p)); }
    } giveBack{parser};
    if (text.size() > parser->capacity() && text.size() <= kKeptParserCapacity) {
        const size_t steps = (text.size() + kParserCapacityStep - 1) / kParserCapacityStep;
        // A failed allocation is left to the parse, which allocates what it needs itself.
        if (parser->allocate(std::min(steps * kParserCapacityStep, kKeptParserCapacity)) !=
            simdjson::SUCCESS) {
            parser = std::make_unique<dom::parser>();
        }
    }
    dom::element root;
    // A request body or journaled chunk is read with room to spare: not copying it saves a pass
    // over half a megabyte.
    auto error = parser->parse(text.data(), text.size(), !input.padded()).get(root);
    std::string sanitized;
    if (error == simdjson::UTF8_ERROR) {
        sanitized = SanitizeUTF8(text);
        error = parser->parse(sanitized.data(), sanitized.size()).get(root);
    }
    if (error) return errs::Errorf("json: %s", simdjson::error_message(error));
    if (admit != nullptr) {
        if (errs::Error err = (*admit)(MeasureParsed(root, text))) return err;
    }
    return visit(Wrap(root));
}

}  // namespace

errs::Error ParseAndVisit(ParseText text, FnRef<errs::Error(const Value&)> visit) {
    return Parse(text, nullptr, visit);
}

errs::Error ParseAndVisit(ParseText text, Admit admit, FnRef<errs::Error(const Value&)> visit) {
    return Parse(text, &admit, visit);
}

namespace {

// 0: copied as is; 1: escaped ASCII; 2: first byte of a multi-byte sequence (checked).
constexpr std::array<uint8_t, 256> MakeEscapeTable() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
    return t;
}
constexpr auto kEscape = MakeEscapeTable();

}  // namespace

void AppendString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t start = 0;
    size_t i = 0;
    const size_t n = s.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    while (i < n) {
        const unsigned char c = bytes[i];
        const uint8_t kind = kEscape[c];
        if (kind == 0) {
            ++i;
            continue;
        }
        if (kind == 1) {
            out.append(s.data() + start, i - start);
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
            }
            start = ++i;
            continue;
        }
        const auto [cp, len] = gofmt::DecodeRune(s, i);
        if (len == 0) {
            out.append(s.data() + start, i - start);
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        if (cp == 0x2028 || cp == 0x2029) {
            // Line and paragraph separators break JavaScript string literals.
            out.append(s.data() + start, i - start);
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
            start = i += len;
            continue;
        }
        i += len;
    }
    out.append(s.data() + start, n - start);
    out += '"';
}

void AppendBase64(std::string& out, const uint8_t* data, size_t size) {
    out += '"';
    const size_t start = out.size();
    out.resize(start + (size + 2) / 3 * 4);
    char* p = out.data() + start;
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        *p++ = kBase64[v >> 18];
        *p++ = kBase64[(v >> 12) & 63];
        *p++ = kBase64[(v >> 6) & 63];
        *p++ = kBase64[v & 63];
    }
    if (i < size) {
        uint32_t v = uint32_t{data[i]} << 16;
        if (i + 1 < size) v |= uint32_t{data[i + 1]} << 8;
        *p++ = kBase64[v >> 18];
        *p++ = kBase64[(v >> 12) & 63];
        *p++ = i + 1 < size ? kBase64[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
    out += '"';
}

void AppendInt(std::string& out, int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, r.ptr);
}

void AppendDouble(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Plain notation in the usual range, exponent form (with a short exponent) outside it.
    const double a = std::fabs(v);
    char buf[64];
    std::to_chars_result r{};
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
        std::string s(buf, r.ptr);
        const auto e = s.find('e');
        if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 2] == '0' && s.size() - e == 4) {
            s.erase(e + 2, 1);  // e-07 -> e-7
        }
        out += s;
        return;
    }
    r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    out.append(buf, r.ptr);
}

namespace {

// The position of the first '"' or '\\' at or after `from`, or the text's size. Most of a chunk's
// bytes are inside strings, so the measure skips them eight at a time.
size_t FindQuoteOrBackslash(std::string_view text, size_t from) {
    const char* p = text.data();
    const size_t n = text.size();
    size_t i = from;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t kOnes = 0x0101010101010101ULL;
        constexpr uint64_t kHighs = 0x8080808080808080ULL;
        for (; i + 8 <= n; i += 8) {
            uint64_t v = 0;
            std::memcpy(&v, p + i, 8);
            const uint64_t q = v ^ (kOnes * '"');
            const uint64_t b = v ^ (kOnes * '\\');
            // The high bit is set in each byte of q or b that is zero, that is where v holds the
            // character, and may be set in bytes above such a byte; the lowest one is always exact.
            const uint64_t found = (((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHighs;
            if (found != 0) return i + static_cast<size_t>(std::countr_zero(found) / 8);
        }
    }
    for (; i < n; ++i) {
        if (p[i] == '"' || p[i] == '\\') return i;
    }
    return n;
}

// Outside strings only these characters change the measure, but for the first character of an
// element of a member array, which may be any.
constexpr std::array<bool, 256> MakeMeasuredTable() {
    std::array<bool, 256> t{};
    for (const unsigned char c : std::string_view("\",:{}[]")) t[c] = true;
    return t;
}
constexpr auto kMeasured = MakeMeasuredTable();

}  // namespace

DocumentSize MeasureDocument(std::string_view text) {
    DocumentSize size;
    size_t& count = size.memberArrayElements;
    size.nodes = 1;
    size_t depth = 0;
    bool inMemberArray = false;  // directly inside an array that is a member of the top-level object
    bool expectValue = false;    // in such an array, after "[" or ","
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        if (!inMemberArray || depth != 2) {
            while (i < n && !kMeasured[static_cast<unsigned char>(text[i])]) ++i;
            if (i == n) break;
        }
        const char c = text[i++];
        if (c == '"') {
            // To the closing quote, stepping over each escaped character; an unterminated string
            // runs to the end.
            for (;;) {
                i = FindQuoteOrBackslash(text, i);
                if (i >= n) break;
                if (text[i] == '\\') {
                    i += 2;
                    continue;
                }
                ++i;
                break;
            }
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (inMemberArray && depth == 2) {
            if (c == ',') {
                ++size.nodes;
                expectValue = true;
                continue;
            }
            if (expectValue && c != ']') {
                ++count;
                expectValue = false;
            }
        }
        switch (c) {
            case ',':
            case ':':
                ++size.nodes;
                break;
            case '{':
            case '[':
                ++size.nodes;
                ++depth;
                if (depth == 2 && c == '[') {
                    inMemberArray = true;
                    expectValue = true;
                }
                break;
            case '}':
            case ']':
                if (depth > 0) --depth;
                if (depth < 2) inMemberArray = false;
                break;
            default:
                break;
        }
    }
    return size;
}

}  // namespace json
