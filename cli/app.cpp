#include "cli/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "cli/dispatch.hpp"
#include "cli/term.hpp"
#include "core/memory_step.hpp"
#include "io/ffmpeg/decoder.hpp"
#include "pipeline/outputs.hpp"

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

// The files a subcommand writes, with the words that name them in messages.
std::vector<outputs::Named> outputs_of(const Command::Build& c) {
    std::vector<outputs::Named> outs{{"output", &c.args.out}};
    if (c.args.out_xyz) outs.push_back({"XYZ output", &*c.args.out_xyz});
    return outs;
}
std::vector<outputs::Named> outputs_of(const Command::Align& c) {
    if (!c.out_json) return {};
    return {{"JSON output", &*c.out_json}};
}
std::vector<outputs::Named> outputs_of(const Command::Preview& c) { return {{"output", &c.out}}; }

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
            } else if constexpr (std::is_same_v<T, Command::ValidateDepth>) {
                return run_validate_depth(c.args);
            } else {
                // An output that goes where standard output goes gets that
                // stream to itself: whatever the run would print there goes
                // to standard error instead, as a tool that writes its data
                // to standard output does. An output that standard error
                // leads to as well could not be kept clean: refused.
                const auto outs = outputs_of(c);
                if (auto m = outputs::on_standard_error(outs)) return std::unexpected(error::Chain(*m));
                std::FILE* printed = outputs::to_standard_output(outs) ? stderr : stdout;
                if constexpr (std::is_same_v<T, Command::Build>) {
                    term::StdioSink out(printed);
                    term::StdioSink err(stderr);
                    auto progress = display(out, err);
                    return run_build(c.args, progress);
                } else if constexpr (std::is_same_v<T, Command::Align>) {
                    // Only the refinement's live line goes through it; the
                    // report is printed by the command itself.
                    term::StdioSink out(printed);
                    term::StdioSink err(stderr);
                    auto progress = display(out, err);
                    return run_align(c, progress, printed == stdout ? std::cout : std::cerr);
                } else {
                    return run_preview(c, printed == stdout ? std::cout : std::cerr);
                }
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
    return guarded([args] { return run_entry(args); });
}

int guarded(const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    } catch (const std::length_error&) {
        // A container asked for more elements than it can ever hold: a
        // request for memory beyond any machine's, the same failure.
        return out_of_memory();
    }
}

}  // namespace cli
