#pragma once
// Readable names for parameterised test cases: gtest accepts only
// [A-Za-z0-9_] in a case name, so a case's values or expected text are
// turned into words joined by '_'. A failure then names the case it was
// ("Cases/FormatDuration.Formats/minus_0p1") instead of a byte dump.
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Letters and digits are kept; a sign before a number becomes "minus" or
// "plus", a decimal point between digits "p", and every other run of
// characters one '_'. Empty text gives "empty".
inline std::string param_name(std::string_view text) {
    std::string out;
    auto separate = [&] {
        if (!out.empty() && out.back() != '_') out += '_';
    };
    auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    auto is_alnum = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 && std::isalnum(u) != 0;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const std::string_view rest = text.substr(i + 1);
        const bool infinity_follows = rest.starts_with("inf") && (rest.size() == 3 || !is_alnum(rest[3]));
        const bool number_follows = !rest.empty() && (is_digit(rest[0]) || rest[0] == '.' || infinity_follows);
        if (is_alnum(c)) {
            out += c;
        } else if ((c == '-' || c == '+') && number_follows) {
            separate();
            out += c == '-' ? "minus_" : "plus_";
        } else if (c == '.' && !out.empty() && is_digit(out.back()) && !rest.empty() && is_digit(rest[0])) {
            out += 'p';
        } else {
            separate();
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out.empty() ? "empty" : out;
}

// The shortest "%g"-style text of a number, as a name part.
inline std::string param_name(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", value);
    // Prefer the short form when it reads back to the same number.
    for (int digits = 1; digits <= 17; ++digits) {
        char tmp[64];
        std::snprintf(tmp, sizeof tmp, "%.*g", digits, value);
        if (std::strtod(tmp, nullptr) == value || value != value) {
            return param_name(std::string_view(tmp));
        }
    }
    return param_name(std::string_view(buf));
}

// Command-line words, each named as above (an empty word as "empty") and
// joined by '_'; no words at all give "none".
inline std::string param_name(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : "_") + param_name(std::string_view(w));
    return out.empty() ? "none" : out;
}

// Every character spelled out, for texts whose punctuation is the point of
// the case (".5" and "5." must not both become "5").
inline std::string spelled_name(std::string_view text) {
    std::string out;
    auto word = [&](const char* w) { out += (out.empty() || out.back() == '_' ? "" : "_") + std::string(w) + "_"; };
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && std::isalnum(u)) out += c;
        else if (c == '.') word("dot");
        else if (c == '-') word("minus");
        else if (c == '+') word("plus");
        else if (c == ' ') word("space");
        else if (c == ',') word("comma");
        else word("x");
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out.empty() ? "empty" : out;
}

}  // namespace test_support
