#include "io/obj_reader.hpp"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fmt.hpp"

namespace obj_reader {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Splits at ASCII white space into the reused word list.
void split(std::string_view s, std::vector<std::string_view>& words) {
    words.clear();
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        if (i > start) words.push_back(s.substr(start, i - start));
    }
}

// The decimal exponent of the leading digit of a well-formed decimal text
// whose value is not zero: 0 for 1.5 or 9, 2 for 123, -3 for 0.00123, 400 for
// 1e400. Saturates far beyond any double's range.
std::int64_t order_of(std::string_view body) {
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
    std::int64_t lead = 0;  // the leading digit's place before the exponent
    bool found = false;
    std::int64_t int_digits = 0, place = 0;
    std::size_t i = 0;
    for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
        if (!found && body[i] != '0') found = true, place = int_digits;
        ++int_digits;
    }
    if (found) lead = int_digits - 1 - place;
    if (i < body.size() && body[i] == '.') {
        ++i;
        for (std::int64_t j = 1; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i, ++j)
            if (!found && body[i] != '0') found = true, lead = -j;
    }
    std::int64_t exponent = 0;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < body.size() && (body[i] == '-' || body[i] == '+')) neg = body[i++] == '-';
        for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i)
            exponent = std::min<std::int64_t>(exponent * 10 + (body[i] - '0'), std::int64_t{1} << 40);
        if (neg) exponent = -exponent;
    }
    return lead + exponent;
}

enum class Parsed { Number, NotANumber, TooLarge };

// The usual decimal text of a floating-point number, with optional sign. A
// value too small for a double (1e-400) is one all the same: it reads as
// zero of its sign, as the nearest double would be.
Parsed parse_double(std::string_view w, double& v) {
    std::string_view body = w;
    if (!body.empty() && body.front() == '+') body.remove_prefix(1);
    if (body.empty() || body.front() == '+') return Parsed::NotANumber;
    // from_chars also takes "inf" and "nan", which a coordinate may be written as.
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ptr != body.data() + body.size()) return Parsed::NotANumber;
    if (ec == std::errc::result_out_of_range) {
        if (order_of(body) >= 0) return Parsed::TooLarge;
        v = body.front() == '-' ? -0.0 : 0.0;
        return Parsed::Number;
    }
    return ec == std::errc() ? Parsed::Number : Parsed::NotANumber;
}

// The signed index text of a corner; none when the face is to be dropped.
std::optional<std::int64_t> parse_index(std::string_view t) {
    std::string_view digits = t;
    bool neg = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        neg = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t mag = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    constexpr std::uint64_t max_pos = static_cast<std::uint64_t>(INT64_MAX);
    if (neg) {
        if (mag > max_pos + 1) return std::nullopt;
        return mag == max_pos + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
    }
    if (mag > max_pos) return std::nullopt;
    return static_cast<std::int64_t>(mag);
}

bool valid_utf8(std::string_view s) {
    return fmt::lossy_utf8(s) == s;
}

}  // namespace

namespace {

// Why a face is dropped, in the words of the note that counts them.
constexpr const char* kDropReason =
    "a face needs three or more corners, each naming a vertex by a whole number other than 0";

}  // namespace

error::Result<ObjMesh> ObjMesh::parse(const std::filesystem::path& path, std::istream& in) {
    ObjMesh mesh;
    mesh.path = path;
    std::string raw, statement;
    std::vector<std::string_view> words;
    std::vector<std::uint32_t> corners;
    std::uint64_t lineno = 0, first = 0;
    bool more = true;
    while (more) {
        // One statement: a line, with the lines after it when it ends in a
        // backslash. A "#" ends what a line says wherever it stands; a
        // comment that ends in a backslash (a Windows folder, say) continues
        // nothing.
        if (!std::getline(in, raw)) {
            more = false;
            if (statement.empty()) break;
        } else {
            ++lineno;
            if (!valid_utf8(raw))
                return std::unexpected(
                    error::Error::io(path, error::IoError::custom("stream did not contain valid UTF-8")));
            std::string_view s = raw;
            if (const auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
            while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
            if (statement.empty()) first = lineno;
            if (!s.empty() && s.back() == '\\') {
                s.remove_suffix(1);
                statement.append(s);
                statement += ' ';
                continue;
            }
            statement.append(s);
        }
        const std::string_view line = trim(statement);
        split(line, words);
        if (words.empty() || words[0].size() != 1) {
            statement.clear();
            continue;
        }
        if (words[0] == "v") {
            std::array<double, 3> p{};
            for (std::size_t k = 0; k < 3; ++k) {
                if (k + 1 >= words.size())
                    return std::unexpected(error::Error::invalid(
                        path, fmt::format("line {}: `v` has only {} coordinates", first, k)));
                const Parsed got = parse_double(words[k + 1], p[k]);
                if (got == Parsed::NotANumber)
                    return std::unexpected(error::Error::invalid(
                        path, fmt::format("line {}: `v` coordinate {:?} is not a number", first, words[k + 1])));
                if (got == Parsed::TooLarge)
                    return std::unexpected(error::Error::invalid(
                        path, fmt::format("line {}: `v` coordinate {:?} is too large (magnitude above 1.8e308)",
                                          first, words[k + 1])));
            }
            mesh.vertices.push_back(p);
        } else if (words[0] == "f") {
            corners.clear();
            bool drop = false;
            const auto nverts = static_cast<std::int64_t>(mesh.vertices.size());
            for (std::size_t k = 1; k < words.size() && !drop; ++k) {
                std::string_view w = words[k];
                const auto slash = w.find('/');
                auto n = parse_index(slash == std::string_view::npos ? w : w.substr(0, slash));
                if (!n || *n == 0) {
                    drop = true;
                    break;
                }
                const std::int64_t idx = *n > 0 ? *n - 1 : nverts + *n;
                if ((*n > 0 && idx >= nverts) || (*n < 0 && (*n < -nverts)))
                    return std::unexpected(error::Error::invalid(
                        path, fmt::format("line {}: face references vertex {}", first, *n)));
                corners.push_back(static_cast<std::uint32_t>(idx));
            }
            if (drop || corners.size() < 3) {
                // Dropped, not refused, as before; but counted, so that a
                // scan that lost faces says so instead of fitting worse.
                if (mesh.dropped_faces++ == 0) mesh.first_dropped_line = first;
            } else {
                for (std::size_t i = 2; i < corners.size(); ++i)
                    mesh.faces.push_back({corners[0], corners[i - 1], corners[i]});
            }
        }
        statement.clear();
    }
    if (in.bad()) return std::unexpected(error::Error::io_errno(path, errno ? errno : EIO));
    if (mesh.vertices.empty()) return std::unexpected(error::Error::invalid(path, "no vertices"));
    if (mesh.faces.empty() && mesh.dropped_faces > 0)
        return std::unexpected(error::Error::invalid(
            path, fmt::format("no usable faces: all {} {} dropped (the first on line {}): {}", mesh.dropped_faces,
                              mesh.dropped_faces == 1 ? "face was" : "faces were", mesh.first_dropped_line,
                              kDropReason)));
    if (mesh.faces.empty()) return std::unexpected(error::Error::invalid(path, "no faces"));
    return mesh;
}

std::vector<std::string> ObjMesh::warnings() const {
    std::vector<std::string> out;
    if (dropped_faces > 0)
        out.push_back(fmt::format("{}: {} {} dropped (the first on line {}): {}", path, dropped_faces,
                                  dropped_faces == 1 ? "face" : "faces", first_dropped_line, kDropReason));
    return out;
}

error::Result<ObjMesh> ObjMesh::open(const std::filesystem::path& path, std::ostream* warnings) {
    // Left uninitialised: the stream reads into it before it looks at it,
    // and zeroing a megabyte costs more than a small scan's whole read. It
    // is made before the stream, so it outlives the stream's use of it.
    constexpr std::size_t kBuffer = 1 << 20;
    const auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
    std::ifstream in;
    in.rdbuf()->pubsetbuf(buffer.get(), static_cast<std::streamsize>(kBuffer));
    errno = 0;
    in.open(path, std::ios::binary);
    if (!in) return std::unexpected(error::Error::io_errno(path, errno ? errno : ENOENT));
    auto mesh = parse(path, in);
    if (mesh && warnings) {
        for (const auto& w : mesh->warnings()) *warnings << "WARNING: " << w << "\n";
        warnings->flush();
    }
    return mesh;
}

std::vector<Triangle> ObjMesh::triangles() const {
    std::vector<Triangle> out;
    out.reserve(faces.size());
    for (const auto& f : faces) out.push_back({vertices[f[0]], vertices[f[1]], vertices[f[2]]});
    return out;
}

}  // namespace obj_reader
