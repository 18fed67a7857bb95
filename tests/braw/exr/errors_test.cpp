#include "braw/Errors.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string print_to_string() {
    std::FILE* f = std::tmpfile();
    braw::PrintErrors(f);
    std::rewind(f);
    std::string out;
    for (int c; (c = std::fgetc(f)) != EOF;)
        out.push_back(static_cast<char>(c));
    std::fclose(f);
    return out;
}

TEST(ErrorList, EmptyListPrintsNothing) {
    braw::ClearErrors();
    EXPECT_FALSE(braw::HasError());
    EXPECT_EQ(print_to_string(), "");
}

TEST(ErrorList, MessagesPrintInOrderWithOneBlankLineAndStayQueued) {
    braw::ClearErrors();
    braw::SetError("first");
    braw::SetError("second");
    EXPECT_TRUE(braw::HasError());
    EXPECT_EQ(print_to_string(), "Error: first\nError: second\n\n");
    EXPECT_EQ(print_to_string(), "Error: first\nError: second\n\n");
    braw::ClearErrors();
    EXPECT_FALSE(braw::HasError());
    EXPECT_TRUE(braw::QueuedErrors().empty());
}

TEST(ErrorList, ConcurrentWritersLoseNoMessage) {
    braw::ClearErrors();
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
                braw::SetError("t" + std::to_string(t));
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(braw::QueuedErrors().size(), 300u);
    braw::ClearErrors();
}

TEST(NormalisePath, Cases) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {".\\clips\\a.braw", "clips/a.braw"},
        {"./x", "x"},
        {".//x", "/x"},
        {"././x", "./x"},
        {"/abs/path", "/abs/path"},
        {"a\\b", "a/b"},
        {"", ""},
        {".", "."},
        {"../x", "../x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(braw::normalisePath(c.in), c.out) << c.in;
}

} // namespace
