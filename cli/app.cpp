#include "cli/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <type_traits>

#include "cli/dispatch.hpp"
#include "cli/term.hpp"

namespace cli {

error::ChainResult<void> run(const Cli& cli) {
    const std::uint8_t level = verbosity_level(cli);
    return std::visit(
        [&](const auto& c) -> error::ChainResult<void> {
            using T = std::remove_cvref_t<decltype(c)>;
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

int main_entry(std::span<const std::string> args) {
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

}  // namespace cli
