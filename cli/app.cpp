#include "cli/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <new>
#include <type_traits>

#include "cli/dispatch.hpp"
#include "cli/term.hpp"
#include "core/memory_step.hpp"
#include "io/ffmpeg/decoder.hpp"

namespace cli {

namespace {

template <class T>
constexpr const char* subcommand_name() {
    if constexpr (std::is_same_v<T, Command::Info>) return "info";
    else if constexpr (std::is_same_v<T, Command::Build>) return "build";
    else if constexpr (std::is_same_v<T, Command::Align>) return "align";
    else if constexpr (std::is_same_v<T, Command::Preview>) return "preview";
    else return "validate-depth";
}

// Ends the run after an allocation failure, naming the step it happened in;
// the temporaries of the outputs are gone by now, removed as the failure
// left the steps that made them. Prints without allocating.
int out_of_memory() {
    (void)std::fflush(stdout);
    const char* step = memory_step::current();
    (void)std::fputs("Error: out of memory", stderr);
    if (step) {
        (void)std::fputs(" (", stderr);
        (void)std::fputs(step, stderr);
        (void)std::fputs(")", stderr);
    }
    (void)std::fputs("\n", stderr);
    (void)std::fflush(stderr);
    return 1;
}

}  // namespace

error::ChainResult<void> run(const Cli& cli) {
    const std::uint8_t level = verbosity_level(cli);
    // FFmpeg's own lines only at -vv: damage is reported in our words.
    ffmpeg::set_ffmpeg_log_verbosity(level);
    return std::visit(
        [&](const auto& c) -> error::ChainResult<void> {
            using T = std::remove_cvref_t<decltype(c)>;
            const memory_step::Scope step(subcommand_name<T>());
            // Lives exactly as long as the command; discarding it prints nothing.
            auto display = [&](term::Sink& out, term::Sink& err) {
                return term::TerminalProgress(
                    level, [] { return term::Clock::now(); }, [] { return ::isatty(2) == 1; }, out, err,
                    [] { return term::stderr_columns(); });
            };
            if constexpr (std::is_same_v<T, Command::Info>) {
                return run_info(c);
            } else if constexpr (std::is_same_v<T, Command::Build>) {
                term::StdioSink out(stdout);
                term::StdioSink err(stderr);
                auto progress = display(out, err);
                return run_build(c.args, progress);
            } else if constexpr (std::is_same_v<T, Command::Align>) {
                // Only the refinement's live line goes through it; the
                // report is printed by the command itself.
                term::StdioSink out(stdout);
                term::StdioSink err(stderr);
                auto progress = display(out, err);
                return run_align(c, progress);
            } else if constexpr (std::is_same_v<T, Command::Preview>) {
                return run_preview(c);
            } else {
                return run_validate_depth(c.args);
            }
        },
        cli.command.value);
}

namespace {

// The whole program but for an allocation failure.
int run_entry(std::span<const std::string> args) {
    auto parsed = parse(args, Styling{colour_for(1), colour_for(2)});
    if (auto* exit = std::get_if<Exit>(&parsed)) {
        std::FILE* f = exit->stream == Stream::Stdout ? stdout : stderr;
        (void)std::fwrite(exit->text.data(), 1, exit->text.size(), f);
        (void)std::fflush(f);
        return exit->status;
    }
    auto result = run(std::get<Cli>(parsed));
    if (!result) {
        (void)std::fflush(stdout);  // keep what the subcommand printed ahead of the error
        const std::string report = result.error().report();
        (void)std::fwrite(report.data(), 1, report.size(), stderr);
        (void)std::fflush(stderr);
        return 1;
    }
    return 0;
}

}  // namespace

int main_entry(std::span<const std::string> args) {
    try {
        return run_entry(args);
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
}

}  // namespace cli
