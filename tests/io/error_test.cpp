/*
 * Checks how error::Error renders its message, cause and debug forms for I/O, JSON and
 * invalid-input errors, and how error::Chain lays out a report with or without causes.
 */
#include "io/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(Error, PrintedForms) {
    auto io = error::Error::io_errno("/x/t.jsonl", ENOENT);
    EXPECT_EQ(io.message(), "/x/t.jsonl: No such file or directory (os error 2)");
    EXPECT_EQ(io.cause().value(), "No such file or directory (os error 2)");

    auto js = error::Error::json("t.jsonl", 17, error::JsonError{"expected value at line 1 column 3"});
    EXPECT_EQ(js.message(), "t.jsonl:17: malformed JSON: expected value at line 1 column 3");
    EXPECT_EQ(js.cause().value(), "expected value at line 1 column 3");

    auto inv = error::Error::invalid("d.mp4", "");
    EXPECT_EQ(inv.message(), "d.mp4: ");
    EXPECT_FALSE(inv.cause().has_value());

    // A path byte that is not valid UTF-8 is shown as U+FFFD in message(), while path() still
    // returns the raw bytes unchanged.
    auto bad = error::Error::invalid(std::string("a\xff.ply"), "m");
    EXPECT_EQ(bad.message(), "a\xEF\xBF\xBD.ply: m");
    EXPECT_EQ(bad.path().native(), std::string("a\xff.ply"));
    EXPECT_EQ(inv.debug(), "Invalid { path: \"d.mp4\", msg: \"\" }");
    EXPECT_EQ(js.debug(), "Json { path: \"t.jsonl\", line: 17, source: \"expected value at line 1 column 3\" }");
}

TEST(Error, ChainReport) {
    error::Chain io = error::Error::io_errno("t.jsonl", ENOENT);
    EXPECT_EQ(io.report(),
              "Error: t.jsonl: No such file or directory (os error 2)\n\nCaused by:\n"
              "    No such file or directory (os error 2)\n");
    EXPECT_EQ(error::Chain("tracking file has no camera samples").report(),
              "Error: tracking file has no camera samples\n");
    // With two or more causes each one is numbered and its continuation lines are indented under
    // its text; a single cause gets no number and each of its lines is indented four spaces.
    auto two = error::Chain::with_cause("top", {"a\nb", "c"});
    EXPECT_EQ(two.report(), "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n");
    auto one = error::Chain::with_cause("top", {"a\nb"});
    EXPECT_EQ(one.report(), "Error: top\n\nCaused by:\n    a\n    b\n");
}

}  // namespace
