// Message formatting with brace placeholders.
//
// g++ 12 has no <format>, and every message of the point-cloud program is
// written with the same small placeholder language, so this one module owns
// it:
//   {}       a value in its plain form
//   {:?}     its debugging form (texts quoted and escaped, doubles keep ".0")
//   {:.3}    a number rounded to three decimals (decimals, not digits)
//   {:>8}    right-aligned in eight columns, {:<8} left-aligned, {:^8} centred
//   {:02}    padded with zeros to two columns (after any sign)
//   {:+.4}   always shows the sign
//   {{ }}    literal braces
// A double in plain form is the shortest decimal text that reads back to the
// same value, without exponent and without a trailing ".0" (8, 0.05).
// Three-number arrays print as [x, y, z] with the ph applied to each.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace fmt {

struct Placeholder {
    char fill = ' ';
    char align = 0;  // 0: type default, '<', '>', '^'
    bool plus = false;
    bool zero = false;
    int width = -1;
    int precision = -1;
    bool debug = false;
};

// Shortest round-trip decimal text of a double, no exponent ("8", "0.05").
std::string plain_double(double v);
// As plain_double but keeps at least one decimal ("8.0").
std::string debug_double(double v);
// Fixed decimals, as printf("%.*f") rounds.
std::string fixed(double v, int decimals);
// Quoted and escaped text, as a debugging form.
std::string quoted(std::string_view s);
// Replaces byte sequences that are not valid UTF-8 with U+FFFD.
std::string lossy_utf8(std::string_view s);

namespace detail {

enum class Kind : std::uint8_t { Int, Uint, Double, Str, Bool, Char, Vec3, Path };

struct Arg {
    Kind kind;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    std::string_view s;
    bool b = false;
    char c = 0;
    const double* v3 = nullptr;
    const std::filesystem::path* p = nullptr;
};

template <class T>
Arg make_arg(const T& v) {
    using U = std::remove_cvref_t<T>;
    Arg a{};
    if constexpr (std::is_same_v<U, bool>) {
        a.kind = Kind::Bool;
        a.b = v;
    } else if constexpr (std::is_same_v<U, char>) {
        a.kind = Kind::Char;
        a.c = v;
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        a.kind = Kind::Int;
        a.i = v;
    } else if constexpr (std::is_integral_v<U>) {
        a.kind = Kind::Uint;
        a.u = v;
    } else if constexpr (std::is_enum_v<U>) {
        a.kind = Kind::Int;
        a.i = static_cast<std::int64_t>(v);
    } else if constexpr (std::is_floating_point_v<U>) {
        a.kind = Kind::Double;
        a.d = static_cast<double>(v);
    } else if constexpr (std::is_same_v<U, std::array<double, 3>>) {
        a.kind = Kind::Vec3;
        a.v3 = v.data();
    } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
        a.kind = Kind::Path;
        a.p = &v;
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        a.kind = Kind::Str;
        a.s = std::string_view(v);
    } else {
        static_assert(sizeof(U) == 0, "fmt: unsupported argument type");
    }
    return a;
}

std::string vformat(std::string_view f, const Arg* args, std::size_t n);

}  // namespace detail

// Formats one value with an explicit ph.
std::string format_one(const detail::Arg& a, const Placeholder& ph);

template <class... A>
std::string format(std::string_view f, const A&... a) {
    if constexpr (sizeof...(A) == 0) {
        return detail::vformat(f, nullptr, 0);
    } else {
        const detail::Arg args[] = {detail::make_arg(a)...};
        return detail::vformat(f, args, sizeof...(A));
    }
}

}  // namespace fmt
