/*
 * Builds the program's error values. IoError pairs an OS error number with its text; Error records
 * one of three kinds (Io, Json, Invalid) with a path and a message; Chain turns an Error into a
 * report with its causes indented beneath. Each factory sets only the fields its kind uses, and
 * message(), cause() and debug() read them back by kind.
 */
#include "io/error.hpp"

#include <cstring>

#include "core/fmt.hpp"

namespace error {

IoError IoError::os(int errnum) {
    return IoError{errnum, std::strerror(errnum)};
}

IoError IoError::custom(std::string text) {
    return IoError{0, std::move(text)};
}

std::string IoError::message() const {
    // Errors from custom() carry errnum 0 and show their text alone.
    if (errnum > 0) return fmt::format("{} (os error {})", text, errnum);
    return text;
}

Error Error::io(const std::filesystem::path& path, IoError source) {
    Error e;
    e.kind_ = Kind::Io;
    e.path_ = path;
    // The message is taken before source is moved into io_, so the read comes from the intact
    // value.
    e.msg_ = source.message();
    e.io_ = std::move(source);
    return e;
}

Error Error::io_errno(const std::filesystem::path& path, int errnum) {
    return io(path, IoError::os(errnum));
}

Error Error::invalid(const std::filesystem::path& path, std::string msg) {
    Error e;
    e.kind_ = Kind::Invalid;
    e.path_ = path;
    e.msg_ = std::move(msg);
    return e;
}

Error Error::json(const std::filesystem::path& path, std::uint64_t line, JsonError source) {
    Error e;
    e.kind_ = Kind::Json;
    e.path_ = path;
    e.line_ = line;
    e.msg_ = std::move(source.text);
    return e;
}

std::string Error::message() const {
    if (kind_ == Kind::Json) return fmt::format("{}:{}: malformed JSON: {}", path_, line_, msg_);
    return fmt::format("{}: {}", path_, msg_);
}

std::optional<std::string> Error::cause() const {
    // An Invalid error's text already stands in message(), so it has no cause; Io and Json repeat
    // msg_ as their single cause in a Chain.
    if (kind_ == Kind::Invalid) return std::nullopt;
    return msg_;
}

std::string Error::debug() const {
    switch (kind_) {
        case Kind::Io:
            return fmt::format("Io {{ path: {:?}, source: {:?} }}", path_, msg_);
        case Kind::Json:
            return fmt::format("Json {{ path: {:?}, line: {}, source: {:?} }}", path_, line_, msg_);
        case Kind::Invalid:
            return fmt::format("Invalid {{ path: {:?}, msg: {:?} }}", path_, msg_);
    }
    return {};
}

Chain::Chain(const Error& e) : message(e.message()) {
    if (auto c = e.cause()) causes.push_back(*c);
}

Chain Chain::with_cause(std::string msg, std::vector<std::string> causes) {
    Chain c(std::move(msg));
    c.causes = std::move(causes);
    return c;
}

namespace {

// Ends every line of text with a newline and indents each line after the first by indent spaces;
// the caller writes the first line's indent. For example, "a\nb" with indent 4 appends "a\n
// b\n".
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        if (!first) out.append(indent, ' ');
        out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
        out += '\n';
        if (nl == std::string::npos) break;
        start = nl + 1;
        first = false;
    }
}

}  // namespace

std::string Chain::report() const {
    std::string out = "Error: " + message + "\n";
    if (causes.empty()) return out;
    out += "\nCaused by:\n";
    if (causes.size() == 1) {
        out += "    ";
        append_indented(out, causes[0], 4);
    } else {
        for (std::size_t i = 0; i < causes.size(); ++i) {
            // The index is right-aligned in five columns and followed by ": ", seven characters in
            // all, which is why continuation lines are indented by 7.
            out += fmt::format("{:>5}: ", i);
            append_indented(out, causes[i], 7);
        }
    }
    return out;
}

}  // namespace error
