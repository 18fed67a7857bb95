#include "core/fmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace fmt {

namespace {

std::string nonfinite(double v) {
    if (std::isnan(v)) return "NaN";
    return v < 0 ? "-inf" : "inf";
}

// Appends the text for a Unicode scalar value as UTF-8.
void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t utf8_len(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t n;
    std::uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

std::size_t display_width(std::string_view s) {
    std::size_t w = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++w;
    return w;
}

std::string pad(std::string body, const Placeholder& ph, char default_align, bool numeric) {
    if (ph.width < 0) return body;
    const auto w = static_cast<std::size_t>(ph.width);
    const std::size_t have = display_width(body);
    if (have >= w) return body;
    const std::size_t missing = w - have;
    if (ph.zero && numeric) {
        // Zeros go after the sign.
        std::size_t at = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
        body.insert(at, missing, '0');
        return body;
    }
    const char align = ph.align ? ph.align : default_align;
    if (align == '<') return body + std::string(missing, ph.fill);
    if (align == '>') return std::string(missing, ph.fill) + body;
    const std::size_t left = missing / 2;
    return std::string(left, ph.fill) + body + std::string(missing - left, ph.fill);
}

std::string number_double(double v, const Placeholder& ph) {
    std::string s;
    if (!std::isfinite(v)) {
        s = nonfinite(v);
    } else if (ph.precision >= 0) {
        s = fixed(v, ph.precision);
    } else {
        s = ph.debug ? debug_double(v) : plain_double(v);
    }
    if (ph.plus && !s.empty() && s[0] != '-' && !(std::isnan(v))) s.insert(0, "+");
    return s;
}

}  // namespace

std::string plain_double(double v) {
    if (!std::isfinite(v)) return nonfinite(v);
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string debug_double(double v) {
    std::string s = plain_double(v);
    if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string fixed(double v, int decimals) {
    if (!std::isfinite(v)) return nonfinite(v);
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    if (n < 0 || n >= static_cast<int>(sizeof buf)) {
        std::string big(static_cast<std::size_t>(std::max(n, 0)) + 1, '\0');
        n = std::snprintf(big.data(), big.size(), "%.*f", decimals, v);
        big.resize(static_cast<std::size_t>(std::max(n, 0)));
        return big;
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp;
        const std::size_t n = utf8_len(s, i, cp);
        if (n == 0) {
            put_utf8(out, 0xFFFD);
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string quoted(std::string_view raw) {
    const std::string s = lossy_utf8(raw);
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp;
        std::size_t n = utf8_len(s, i, cp);
        if (n == 0) n = 1, cp = 0xFFFD;
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (cp < 0x20 || cp == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
                    out += buf;
                } else {
                    out.append(s.substr(i, n));
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string format_one(const detail::Arg& a, const Placeholder& ph) {
    using detail::Kind;
    switch (a.kind) {
        case Kind::Int: {
            std::string s = std::to_string(a.i);
            if (ph.plus && a.i >= 0) s.insert(0, "+");
            return pad(std::move(s), ph, '>', true);
        }
        case Kind::Uint: {
            std::string s = std::to_string(a.u);
            if (ph.plus) s.insert(0, "+");
            return pad(std::move(s), ph, '>', true);
        }
        case Kind::Double: return pad(number_double(a.d, ph), ph, '>', true);
        case Kind::Bool: return pad(a.b ? "true" : "false", ph, '<', false);
        case Kind::Char: {
            if (ph.debug) {
                std::string q = quoted(std::string_view(&a.c, 1));
                q.front() = q.back() = '\'';
                return pad(std::move(q), ph, '<', false);
            }
            return pad(std::string(1, a.c), ph, '<', false);
        }
        case Kind::Str:
        case Kind::Path: {
            std::string_view text = a.kind == Kind::Str ? a.s : std::string_view(a.p->native());
            if (ph.debug) return pad(quoted(text), ph, '<', false);
            std::string s = lossy_utf8(text);
            if (ph.precision >= 0) {
                // Precision on a text keeps that many characters.
                std::size_t chars = 0, i = 0;
                while (i < s.size() && chars < static_cast<std::size_t>(ph.precision)) {
                    ++i;
                    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
                    ++chars;
                }
                s.resize(i);
            }
            return pad(std::move(s), ph, '<', false);
        }
        case Kind::Vec3: {
            std::string s = "[";
            for (int k = 0; k < 3; ++k) {
                if (k) s += ", ";
                // Each element takes the whole ph, width included.
                s += pad(number_double(a.v3[k], ph), ph, '>', true);
            }
            s += "]";
            return s;
        }
    }
    return {};
}

namespace detail {

namespace {

Placeholder parse_spec(std::string_view t) {
    Placeholder sp;
    std::size_t i = 0;
    auto is_align = [](char c) { return c == '<' || c == '>' || c == '^'; };
    if (t.size() >= 2 && is_align(t[1])) {
        sp.fill = t[0];
        sp.align = t[1];
        i = 2;
    } else if (!t.empty() && is_align(t[0])) {
        sp.align = t[0];
        i = 1;
    }
    if (i < t.size() && t[i] == '+') sp.plus = true, ++i;
    if (i < t.size() && t[i] == '0') sp.zero = true, ++i;
    if (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        sp.width = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') sp.width = sp.width * 10 + (t[i++] - '0');
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        sp.precision = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') sp.precision = sp.precision * 10 + (t[i++] - '0');
    }
    if (i < t.size() && t[i] == '?') sp.debug = true, ++i;
    if (i != t.size()) throw std::logic_error("fmt: bad placeholder {:" + std::string(t) + "}");
    return sp;
}

}  // namespace

std::string vformat(std::string_view f, const Arg* args, std::size_t n) {
    std::string out;
    out.reserve(f.size() + 16 * n);
    std::size_t next = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        const char c = f[i];
        if (c == '{') {
            if (i + 1 < f.size() && f[i + 1] == '{') {
                out += '{';
                ++i;
                continue;
            }
            const std::size_t close = f.find('}', i);
            if (close == std::string_view::npos) throw std::logic_error("fmt: unclosed placeholder");
            std::string_view body = f.substr(i + 1, close - i - 1);
            Placeholder sp;
            if (!body.empty()) {
                if (body[0] != ':') throw std::logic_error("fmt: positional placeholders are not supported");
                sp = parse_spec(body.substr(1));
            }
            if (next >= n) throw std::logic_error("fmt: too few arguments for \"" + std::string(f) + "\"");
            out += format_one(args[next++], sp);
            i = close;
        } else if (c == '}') {
            if (i + 1 < f.size() && f[i + 1] == '}') ++i;
            out += '}';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace detail

}  // namespace fmt
