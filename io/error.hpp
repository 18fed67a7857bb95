// The file error of the point-cloud program's readers and writers, and the
// error chain that travels from the pipeline to the program entry.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace error {

// An I/O failure: either one reported by the operating system (errnum > 0),
// printed as "<text> (os error N)", or one raised by the reading itself
// (errnum == 0, e.g. a line that is not valid UTF-8), printed as its text.
struct IoError {
    int errnum = 0;
    std::string text;

    static IoError os(int errnum);
    static IoError custom(std::string text);
    std::string message() const;
};

// The JSON reader's description of a fault.
struct JsonError {
    std::string text;
    std::string message() const { return text; }
};

class Error {
public:
    enum class Kind : std::uint8_t { Io, Json, Invalid };

    static Error io(const std::filesystem::path& path, IoError source);
    // Convenience: an operating-system error from an errno value.
    static Error io_errno(const std::filesystem::path& path, int errnum);
    static Error invalid(const std::filesystem::path& path, std::string msg);
    static Error json(const std::filesystem::path& path, std::uint64_t line, JsonError source);

    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t line() const { return line_; }
    // Invalid: the message; Io/Json: the cause's text.
    const std::string& msg() const { return msg_; }
    const std::optional<IoError>& io_source() const { return io_; }

    // The printed form: "{}: {}" or "{}:{}: malformed JSON: {}".
    std::string message() const;
    // The underlying error's text: Io and Json have one, Invalid has none.
    std::optional<std::string> cause() const;
    // Kind name with the fields in braces.
    std::string debug() const;

private:
    Kind kind_ = Kind::Invalid;
    std::filesystem::path path_;
    std::uint64_t line_ = 0;
    std::string msg_;
    std::optional<IoError> io_;
};

// An error value carrying a chain of causes, outermost first; what the
// pipeline entries return and the program entry prints.
struct Chain {
    std::string message;
    std::vector<std::string> causes;

    Chain() = default;
    explicit Chain(std::string msg) : message(std::move(msg)) {}
    Chain(const Error& e);  // NOLINT: a file error converts unchanged.
    static Chain with_cause(std::string msg, std::vector<std::string> causes);

    // "Error: ..." and the "Caused by:" section, ending with a line feed.
    std::string report() const;
};

template <class T>
using Result = std::expected<T, Error>;
template <class T>
using ChainResult = std::expected<T, Chain>;

}  // namespace error
