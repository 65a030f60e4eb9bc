#pragma once
// printf-style formatting with the verbs and value renderings the service's message texts were
// written for: %v and %+v of any value (records in braces, lists in brackets, maps with sorted
// keys, errors as their text), %s, %d, %u, %t, %p, %q, %x, explicit argument indexes (%[1]s), and
// the %!verb(type=value) markers for mismatched, missing and extra arguments.

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gofmt {

class State;

// A type-erased reference to one argument; valid for the full expression that made it.
struct Arg {
    const void* ptr = nullptr;
    void (*print)(State&, const void*) = nullptr;
    std::string (*typeName)() = nullptr;
    bool isString = false;
    uint8_t intBits = 0;  // width of an integer argument, for %u of negative values
};

std::string DemangledName(const std::type_info& type);

// The output and the verb in force. Composite values hand the same verb on to their elements.
class State {
  public:
    explicit State(std::string& out) : out_(out) {}

    char Verb() const { return verb_; }
    bool PlusV() const { return plusV_; }
    std::string& Out() { return out_; }

    void PrintArg(const Arg& arg);

    void Bool(bool v);
    void Int(int64_t v, const Arg& self);
    void Uint(uint64_t v, const Arg& self);
    void Float(double v, int bits, const Arg& self);
    void String(std::string_view v, const Arg& self);
    void Pointer(const void* p, const Arg& self);
    void Nil() { out_ += "<nil>"; }
    // An error-like value: its text for the text verbs, a bad-verb marker otherwise.
    void ErrorText(std::string_view text, const Arg& self);
    // A value whose only rendering is its text (times, durations).
    void Text(std::string_view text, const Arg& self);

    // Records: {a b} for %v, {Name:a Age:b} for %+v.
    struct Field {
        std::string_view name;
        Arg value;
    };
    void Struct(std::span<const Field> fields);
    void BeginList() { out_ += '['; }
    void ListSep() { out_ += ' '; }
    void EndList() { out_ += ']'; }

    // Mismatch marker: %!d(string=hello).
    void BadVerb(const Arg& self);

  private:
    friend std::string Sprintf(std::string_view format, std::span<const Arg> args);
    friend std::string Sprint(std::span<const Arg> args);

    std::string& out_;
    char verb_ = 'v';
    bool plus_ = false;   // sign flag of the numeric verbs
    bool plusV_ = false;  // %+v: field names in records
    int precision_ = -1;
    bool inBadVerb_ = false;
};

template <class T>
Arg MakeArg(const T& value);

template <class T>
concept HasGoFormat = requires(State& s, const T& v) {
    GoFormat(s, v);
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

std::string FormatTime(std::chrono::system_clock::time_point t);
std::string FormatDuration(std::chrono::nanoseconds d);

template <class T>
std::string GoTypeName() {
    if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_same_v<T, char>) {
        return "int8";
    } else if constexpr (std::is_same_v<T, int>) {
        return "int";
    } else if constexpr (std::is_same_v<T, unsigned>) {
        return "uint";
    } else if constexpr (std::is_integral_v<T>) {
        return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
    } else if constexpr (std::is_same_v<T, float>) {
        return "float32";
    } else if constexpr (std::is_floating_point_v<T>) {
        return "float64";
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return "string";
    } else if constexpr (IsVector<T>::value) {
        return "[]" + GoTypeName<typename T::value_type>();
    } else if constexpr (IsMap<T>::value) {
        return "map[" + GoTypeName<typename T::key_type>() + "]" + GoTypeName<typename T::mapped_type>();
    } else {
        return DemangledName(typeid(T));
    }
}

template <class T>
void PrintValue(State& s, const T& v) {
    const Arg self = MakeArg(v);
    if constexpr (HasGoFormat<T>) {
        GoFormat(s, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        s.Bool(v);
    } else if constexpr (std::is_enum_v<T>) {
        s.Int(static_cast<int64_t>(v), self);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        s.Int(static_cast<int64_t>(v), self);
    } else if constexpr (std::is_integral_v<T>) {
        s.Uint(static_cast<uint64_t>(v), self);
    } else if constexpr (std::is_floating_point_v<T>) {
        s.Float(static_cast<double>(v), sizeof(T) == 4 ? 32 : 64, self);
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        s.Nil();
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        s.String(std::string_view(v), self);
    } else if constexpr (requires { T::Fields(); }) {
        // A record with a field table: its fields in table order.
        std::apply(
            [&](const auto&... f) {
                if constexpr (sizeof...(f) == 0) {
                    s.Struct({});
                } else {
                    const State::Field fields[] = {{f.name, MakeArg(v.*(f.member))}...};
                    s.Struct(fields);
                }
            },
            T::Fields());
    } else if constexpr (requires {
                             typename T::mapped_type;
                             v.begin();
                         }) {
        std::vector<const typename T::value_type*> entries;
        entries.reserve(v.size());
        for (const auto& e : v) entries.push_back(&e);
        std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
        s.Out() += "map[";
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i) s.Out() += ' ';
            s.PrintArg(MakeArg(entries[i]->first));
            s.Out() += ':';
            s.PrintArg(MakeArg(entries[i]->second));
        }
        s.Out() += ']';
    } else if constexpr (requires {
                             typename T::value_type;
                             v.begin();
                             v.end();
                         }) {
        if constexpr (std::is_same_v<typename T::value_type, uint8_t> && requires { v.data(); }) {
            // Byte lists read as text under the text verbs.
            if (s.Verb() == 's' || s.Verb() == 'q' || s.Verb() == 'x') {
                s.String(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), self);
                return;
            }
        }
        s.BeginList();
        bool first = true;
        for (const auto& e : v) {
            if (!first) s.ListSep();
            first = false;
            s.PrintArg(MakeArg(e));
        }
        s.EndList();
    } else if constexpr (IsOptional<T>::value) {
        if (v) {
            s.PrintArg(MakeArg(*v));
        } else {
            s.Nil();
        }
    } else if constexpr (std::is_pointer_v<T> || IsSharedPtr<T>::value) {
        const void* p = static_cast<const void*>(std::to_address(v));
        using Pointee = std::remove_cvref_t<decltype(*v)>;
        if (p == nullptr) {
            s.Verb() == 'p' ? s.Pointer(p, self) : s.Nil();
        } else if constexpr (HasGoFormat<Pointee>) {
            // Like a pointer to a record: &{...} for %v, the address for %p.
            if (s.Verb() == 'p') {
                s.Pointer(p, self);
            } else {
                s.Out() += '&';
                GoFormat(s, *v);
            }
        } else {
            s.Pointer(p, self);
        }
    } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
        s.Text(FormatTime(v), self);
    } else if constexpr (IsDuration<T>::value) {
        s.Text(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v)), self);
    } else {
        static_assert(sizeof(T) == 0, "no Go-style rendering for this type; give it a GoFormat overload");
    }
}

template <class T>
Arg MakeArg(const T& value) {
    Arg a;
    a.ptr = static_cast<const void*>(&value);
    a.print = [](State& s, const void* p) { PrintValue(s, *static_cast<const T*>(p)); };
    a.typeName = [] { return GoTypeName<T>(); };
    a.isString = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;
    if constexpr (std::is_integral_v<T>) a.intBits = sizeof(T) * 8;
    return a;
}

std::string Sprintf(std::string_view format, std::span<const Arg> args);
std::string Sprint(std::span<const Arg> args);

// The multi-byte UTF-8 sequence starting at s[i]: its code point and length, or length 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
struct Rune {
    uint32_t cp = 0;
    int len = 0;
};
Rune DecodeRune(std::string_view s, size_t i);

// A double-quoted literal: backslash escapes for quotes, backslashes and control characters,
// \x escapes for bytes that are not valid UTF-8, \u escapes for non-printing code points.
void AppendQuoted(std::string& out, std::string_view s);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
    const Arg list[] = {MakeArg(args)..., Arg{}};
    return Sprintf(format, std::span<const Arg>(list, sizeof...(Args)));
}

// Operands in their %v form, a space between two neighbours when neither is a string.
template <class... Args>
std::string Sprint(const Args&... args) {
    const Arg list[] = {MakeArg(args)..., Arg{}};
    return Sprint(std::span<const Arg>(list, sizeof...(Args)));
}

}  // namespace gofmt
