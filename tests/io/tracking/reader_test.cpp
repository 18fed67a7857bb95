/*
 * Tests the tracking-file reader through its two entries: `open` on a path and `parse` on a stream
 * with a given name. Each test builds the file's text with the helpers in fixtures.hpp, then
 * either writes it to a TempFile or wraps it in a stream. It then checks the result's records,
 * meta, line counters and warnings, or the error's kind, path, line and message. Failing inputs of
 * every sort share the TrackingReaderBad test body, spread over several instantiations, while
 * TrackingReaderGood and TrackingReaderPassedOver cover files that read. The last tests check that
 * lines after the end of the data are judged as they are read, across 8 KiB reads, and that a 48
 * MiB tail adds little to peak memory.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <streambuf>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "io/corvane_tracking.hpp"

namespace {

using corvane_tracking::CorvaneTrackingJsonl;
using error::Error;
using trackfix::entry;
using trackfix::meta;
using trackfix::render;
using trackfix::render_td;
using trackfix::TempFile;

// Writes the text to a fresh temporary file and opens it. The Result is built before the
// TempFile's destructor removes the folder, so it must not need the file afterwards.
error::Result<CorvaneTrackingJsonl> read_text(const std::string& text) {
    TempFile f(text);
    return CorvaneTrackingJsonl::open(f.path());
}

// Appends a line feed after every element, the last included, so an empty element becomes a blank
// line. For example, lines({"a", ""}) gives "a\n\n", and an empty list gives "".
std::string lines(std::initializer_list<std::string> ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
}

// Only render lines whose first entry is tagged exactly "camera" become raw records and samples,
// here frmcnt 10 and 12. The two "light" lines are tallied in other_tags, and all four render
// lines count in render_lines. The anim, scenelocs, objectlocs and unknown lines are only counted
// by kind.
TEST(TrackingReader, ReadsAWellFormedFile) {
    const std::string text = lines({
        meta(R"(,"sensorwidth":4.8,"focallength":26,"sceneloc":"hall","uuid":"u-1","devicemodel":"phone","start":"09:00","lastscan":null)"),
        render(10, 1000),
        R"({"com":"anim","anything":[1,{"x":2}]})",
        render(11, 2000, "light"),
        render(12, 2000),
        R"({"com":"scenelocs"})",
        R"({"com":"objectlocs"})",
        R"({"com":"something-else"})",
        render(13, 3000, "light"),
    });
    TempFile f(text);
    auto r = CorvaneTrackingJsonl::open(f.path());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->path, f.path());
    // The meta line and the three non-render kinds give no records, and neither do the two light
    // lines.
    ASSERT_EQ(r->raw.size(), 2u);
    ASSERT_EQ(r->samples().size(), 2u);
    EXPECT_EQ(r->raw[0].frmcnt, 10);
    EXPECT_EQ(r->raw[0].tstamp, 1000);
    EXPECT_EQ(r->raw[1].frmcnt, 12);
    // A cx or cy absent from the entry is kept as NaN in the raw record, not as a default.
    EXPECT_TRUE(std::isnan(r->raw[0].cx));
    EXPECT_TRUE(std::isnan(r->raw[0].cy));
    EXPECT_EQ(r->raw[0].x_fov_degrees, 60.0);
    EXPECT_EQ(r->samples()[1].frmcnt, 12);
    EXPECT_EQ(r->samples()[1].tstamp, 2000);
    EXPECT_EQ(r->meta.camerawidth, 1920u);
    EXPECT_EQ(r->meta.cameraheight, 1440u);
    EXPECT_EQ(r->meta.sceneloc, "hall");
    EXPECT_EQ(r->meta.uuid, "u-1");
    EXPECT_EQ(r->meta.devicemodel, "phone");
    EXPECT_EQ(r->meta.start, "09:00");
    EXPECT_FALSE(r->meta.lastscan.has_value());
    ASSERT_EQ(r->other_tags.size(), 1u);
    EXPECT_EQ(r->other_tags[0].first, "light");
    // The pair holds the tag and the number of render lines that carried it, here frmcnt 11 and
    // 13.
    EXPECT_EQ(r->other_tags[0].second, 2u);
    EXPECT_EQ(r->meta_lines, 1u);
    EXPECT_EQ(r->render_lines, 4u);
    EXPECT_EQ(r->anim_lines, 1u);
    EXPECT_EQ(r->scenelocs_lines, 1u);
    EXPECT_EQ(r->objectlocs_lines, 1u);
    EXPECT_EQ(r->other_lines, 1u);
    EXPECT_EQ(r->forward_sense, corvane_tracking::ForwardSense::CameraPlusZ);
    EXPECT_EQ(r->nominal_intrinsics().width, 1920u);
    // With no cx given, the nominal principal point falls to half the camera width, 1920 / 2 =
    // 960.
    EXPECT_DOUBLE_EQ(r->nominal_intrinsics().cx, 960.0);
}

// `parse` takes the name as given: it becomes the result's path and prefixes any error message.
// The render tagged "x" counts as a render line but gives no raw record.
TEST(TrackingReader, ParseFromAStreamMatchesOpen) {
    const std::string text = lines({meta(), render(1, 5), render(2, 9, "x")});
    std::istringstream in(text);
    auto r = CorvaneTrackingJsonl::parse("given.jsonl", in);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->path, "given.jsonl");
    EXPECT_EQ(r->raw.size(), 1u);
    EXPECT_EQ(r->render_lines, 2u);

    std::istringstream bad(lines({meta(), "{"}));
    auto e = CorvaneTrackingJsonl::parse("given.jsonl", bad);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), Error::Kind::Json);
    EXPECT_EQ(e.error().line(), 2u);
    // rfind with position 0 only matches at the start, so this checks a prefix.
    EXPECT_EQ(e.error().message().rfind("given.jsonl:2: malformed JSON: ", 0), 0u);
}

// Files that read successfully: what ends the data, what is trimmed.
struct GoodCase {
    // The friend PrintTo makes gtest show only the case's name rather than the whole file text.
    const char* name;
    friend void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }
    std::string text;
    // The number of render lines read before the data ended, whatever their tags.
    std::uint64_t render_lines;
    std::uint64_t meta_lines;
};

// Each GoodCase runs through read_text and must succeed with the stated counts.
class TrackingReaderGood : public testing::TestWithParam<GoodCase> {};

TEST_P(TrackingReaderGood, Reads) {
    const GoodCase& c = GetParam();
    auto r = read_text(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->render_lines, c.render_lines);
    EXPECT_EQ(r->meta_lines, c.meta_lines);
}

// These cases cover what ends the data (a blank line, a white-space line, a NUL line) and what is
// trimmed or tolerated. That includes Unicode spaces, CR LF ends, a last line with no line feed,
// equal timestamps, meta after renders, ignored unknown keys, and the deepest nesting allowed. The
// final lambda names each test after its case, so names must stay unique and valid as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrackingReaderGood,
    testing::Values(
        GoodCase{"BlankLineAtEnd", lines({meta(), render(1, 1), ""}), 1, 1},
        GoodCase{"NulRunAfterLastLine", lines({meta(), render(1, 1)}) + std::string(5, '\0'), 1, 1},
        GoodCase{"BlankLineHidesTheRest", lines({meta(), render(1, 1), "", "garbage", render(2, 0)}), 1, 1},
        GoodCase{"SpacesAndTabsEndTheData", lines({meta(), render(1, 1), " \t ", "garbage"}), 1, 1},
        GoodCase{"NulLineEndsTheData", lines({meta(), render(1, 1), std::string("\0{", 2), "garbage"}), 1, 1},
        GoodCase{"InvalidUtf8AfterTheEndIsNeverRead", lines({meta(), render(1, 1), "", "\xff\xfe"}), 1, 1},
        // The line is read only up to its first NUL.
        GoodCase{"InvalidUtf8AfterTheEndingNul", lines({meta(), render(1, 1), std::string(" \0\xff\xfe", 4)}), 1, 1},
        GoodCase{"LeadingSpacesAreTrimmed", lines({"   " + meta(), "\t" + render(1, 1)}), 1, 1},
        GoodCase{"UnicodeSpacesAreTrimmed",
                 lines({"\xC2\xA0" + meta() + "\xE3\x80\x80", "\xE2\x80\xA8" + render(1, 1) + "\xC2\x85"}), 1, 1},
        GoodCase{"CrLfLineEnds", meta() + "\r\n" + render(1, 1) + "\r\n" + render(2, 2) + "\r\n", 2, 1},
        GoodCase{"LastLineWithoutLineFeed", meta() + "\n" + render(1, 1), 1, 1},
        GoodCase{"LastLineEndsInCarriageReturn", meta() + "\n" + render(1, 1) + "\r", 1, 1},
        GoodCase{"EqualTimestampsPass",
                 lines({meta(), render(1, 7), render(2, 7, "other"), render(3, 7), render(4, 8)}), 4, 1},
        GoodCase{"MetaAfterRenderLines", lines({render(1, 1), meta()}), 1, 1},
        GoodCase{"UnknownKeysIgnoredWhateverTheirValues",
                 lines({meta(R"(,"extra":{"a":[1,2,{"b":null}]},"more":[[[]]])"),
                        render(1, 1, "camera", R"(,"note":{"deep":[1,"x"]})")}),
                 1, 1},
        GoodCase{"RepeatedUnknownKeyIsIgnored", lines({meta(R"(,"x":1,"x":"two")"), render(1, 1)}), 1, 1},
        GoodCase{"RepeatedUnknownEntryKeyIsIgnored", lines({meta(), render(1, 1, "camera", R"(,"note":1,"note":2)")}),
                 1, 1},
        GoodCase{"RepeatsInsideIgnoredValuesAreIgnored",
                 lines({meta(R"(,"x":{"camerawidth":1,"camerawidth":2})"),
                        render(1, 1, "camera", R"(,"note":{"tag":1,"tag":2})") }),
                 1, 1},
        GoodCase{"TdOfAMetaLineIsNotExamined", lines({meta(R"(,"td":[{"tag":1,"tag":1}])"), render(1, 1)}), 1, 1},
        GoodCase{"OtherKindsAreNotExamined",
                 lines({meta(), R"({"com":"anim","tstamp":"not a number","tstamp":1})", render(1, 1)}), 1, 1},
        GoodCase{"VeryLongLine", lines({meta(R"(,"pad":")" + std::string(20000, 'p') + "\""), render(1, 1)}), 1, 1},
        // Sixty-four levels in all (the line's object and 63 arrays) are allowed,
        // and brackets inside strings, escaped quotes included, do not nest.
        GoodCase{"DeepestNestingAllowed",
                 lines({meta(R"(,"x":)" + std::string(63, '[') + std::string(63, ']')), render(1, 1)}), 1, 1},
        GoodCase{"BracketsInStringsDoNotNest",
                 lines({meta(R"(,"x":"\")" + std::string(100, '[') + R"(\\","y":")" + std::string(100, '{') + "\""),
                        render(1, 1)}),
                 1, 1}),
    [](const testing::TestParamInfo<GoodCase>& i) { return std::string(i.param.name); });

// Files that fail: the kind, the line number of a Json fault, and the text.
struct BadCase {
    // Printed alone by PrintTo so a failing case is named, not dumped.
    const char* name;
    friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
    std::string text;
    // Selects which branch of the Fails test checks the error.
    Error::Kind kind;
    std::uint64_t json_line;  // Json only
    std::string message;      // Invalid: the whole message after the path; Json: a part of the cause
};

// One test body serves every instantiation below: EndChecks, UnusableNumbers, LineChecks,
// ReadFaults and CutLines.
class TrackingReaderBad : public testing::TestWithParam<BadCase> {};

// The kind is asserted first, so the switch below only runs the checks that suit that kind. Every
// error must name the file's path.
TEST_P(TrackingReaderBad, Fails) {
    const BadCase& c = GetParam();
    TempFile f(c.text);
    auto r = CorvaneTrackingJsonl::open(f.path());
    ASSERT_FALSE(r.has_value());
    const Error& e = r.error();
    ASSERT_EQ(e.kind(), c.kind) << e.message();
    EXPECT_EQ(e.path(), f.path());
    switch (c.kind) {
        // Invalid errors are checked by their whole message after the path, and must carry no
        // cause.
        case Error::Kind::Invalid:
            EXPECT_EQ(e.message(), f.path().string() + ": " + c.message);
            EXPECT_FALSE(e.cause().has_value());
            break;
        // Json errors are checked by line, by message prefix, and by a part of the cause. An empty
        // expected part matches any cause, as find("") returns 0.
        case Error::Kind::Json:
            EXPECT_EQ(e.line(), c.json_line);
            EXPECT_EQ(e.message().rfind(f.path().string() + ":" + std::to_string(c.json_line) + ": malformed JSON: ", 0),
                      0u)
                << e.message();
            EXPECT_NE(e.cause().value().find(c.message), std::string::npos) << e.message();
            break;
        // Io errors here are the UTF-8 faults, checked by their whole message.
        case Error::Kind::Io:
            EXPECT_EQ(e.message(), f.path().string() + ": " + c.message);
            break;
    }
}

// A well-formed camera entry with tstamp 1. It is placed first in a td so that what follows it is
// the part under test.
const std::string kCam = entry(1);

// Faults found only once the whole file has been read. These are a missing meta line, no record
// whose tag is exactly "camera", a zero or missing camera size, and per-record faults in field of
// view or in forward and up. A blank line ends the data, so a render line after it does not count
// as a camera record.
INSTANTIATE_TEST_SUITE_P(
    EndChecks, TrackingReaderBad,
    testing::Values(
        BadCase{"NoMeta", lines({render(1, 1)}), Error::Kind::Invalid, 0, "no `meta` line found"},
        BadCase{"EmptyFile", "", Error::Kind::Invalid, 0, "no `meta` line found"},
        BadCase{"NoCameraRecords", lines({meta(), render(1, 1, "Camera")}), Error::Kind::Invalid, 0,
                "no `render` records with tag `camera`"},
        BadCase{"BlankLineBeforeRenders", lines({meta(), "", render(1, 1)}), Error::Kind::Invalid, 0,
                "no `render` records with tag `camera`"},
        BadCase{"NoCameraWidth", lines({R"({"com":"meta","cameraheight":1440})", render(1, 1)}),
                Error::Kind::Invalid, 0, "meta has no camerawidth/cameraheight; intrinsics cannot be scaled"},
        BadCase{"ZeroCameraHeight", lines({R"({"com":"meta","camerawidth":1920,"cameraheight":0})", render(1, 1)}),
                Error::Kind::Invalid, 0, "meta has no camerawidth/cameraheight; intrinsics cannot be scaled"},
        BadCase{"NullCameraWidthWithoutCameraRecords",
                lines({R"({"com":"meta","camerawidth":null,"cameraheight":1440})", render(1, 1, "x")}),
                Error::Kind::Invalid, 0, "no `render` records with tag `camera`"},
        BadCase{"MissingFieldOfView",
                lines({meta(), render_td(7, R"({"tag":"camera","tstamp":1,"pose":[0,0,0],"forward":[0,0,1],"up":[0,1,0]})")}),
                Error::Kind::Invalid, 0, "frmcnt 7: xFovDegrees 0 is not usable"},
        BadCase{"ColinearVectorsOfTheSecondRecord",
                lines({meta(), render(1, 1), render_td(8, R"({"tag":"camera","tstamp":2,"pose":[0,0,0],"forward":[0,2,0],"up":[0,5,0],"xFovDegrees":60})")}),
                Error::Kind::Invalid, 0,
                "frmcnt 8: forward [0.0, 2.0, 0.0] and up [0.0, 5.0, 0.0] are colinear or degenerate"}),
    [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// Well-formed files whose numbers no step can use: camera records without
// time between them, and fields of view a pinhole camera cannot have.
std::string with_fov(std::int64_t frmcnt, std::int64_t tstamp, const std::string& fov) {
    // The field of view is spliced in as raw text, so its spelling ("1e-300", "179.99999") reaches
    // the reader unchanged and reappears in the error message.
    return render_td(frmcnt, R"({"tag":"camera","tstamp":)" + std::to_string(tstamp) +
                                 R"(,"pose":[0,0,0],"forward":[0,0,1],"up":[0,1,0],"xFovDegrees":)" + fov + "}");
}

// Shared tail of every field-of-view message below.
const std::string kFovRule = "a pinhole camera's horizontal field of view must lie between 1 and 179 degrees";

INSTANTIATE_TEST_SUITE_P(
    UnusableNumbers, TrackingReaderBad,
    testing::Values(
        BadCase{"AllTstampsZero", lines({meta(), render(1, 0), render(2, 0), render(3, 0)}), Error::Kind::Invalid, 0,
                "all 3 camera records share one tstamp (0): without time between the poses, no video frame can be "
                "given one"},
        BadCase{"AllTstampsLargest",
                lines({meta(), render(1, 9223372036854775807LL), render(2, 9223372036854775807LL)}),
                Error::Kind::Invalid, 0,
                "all 2 camera records share one tstamp (9223372036854775807): without time between the poses, no "
                "video frame can be given one"},
        BadCase{"OnlyCameraRecordsCount", lines({meta(), render(1, 5), render(2, 5), render(3, 6, "light")}),
                Error::Kind::Invalid, 0,
                "all 2 camera records share one tstamp (5): without time between the poses, no video frame can be "
                "given one"},
        BadCase{"FovDenormal", lines({meta(), render(1, 1), with_fov(8, 2, "1e-300")}), Error::Kind::Invalid, 0,
                "line 3: xFovDegrees 1e-300 at frmcnt 8 is not usable: " + kFovRule},
        BadCase{"FovJustUnder180", lines({meta(), with_fov(7, 1, "179.99999"), render(2, 2)}), Error::Kind::Invalid,
                0, "line 2: xFovDegrees 179.99999 at frmcnt 7 is not usable: " + kFovRule},
        BadCase{"FovUnderOneDegree", lines({meta(), render(1, 1), render(2, 2), with_fov(9, 3, "0.999")}),
                Error::Kind::Invalid, 0, "line 4: xFovDegrees 0.999 at frmcnt 9 is not usable: " + kFovRule}),
    [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// The edges of those rules stand: one record alone, equal time stamps
// followed by a later one, and the extreme usable fields of view.
TEST(TrackingReaderUsableNumbers, EdgesAreRead) {
    // Each text is the edge of a rule above and must read: a single camera record, two equal
    // tstamps then a later one, the fields of view 1 and 179 themselves, and tstamps spanning the
    // whole int64 range.
    for (const std::string& text :
         {lines({meta(), render(1, 0)}), lines({meta(), render(1, 5), render(2, 5), render(3, 6)}),
          lines({meta(), with_fov(1, 1, "1"), with_fov(2, 2, "179")}),
          lines({meta(), render(1, -9223372036854775807LL - 1), render(2, 9223372036854775807LL)})}) {
        SCOPED_TRACE(text);
        auto r = read_text(text);
        ASSERT_TRUE(r.has_value()) << r.error().message();
    }
}

// Faults tied to one line. Invalid ones name it in the message. Json ones give it in line(), and
// their cause names the key, the entry index or the column. tstamp order is checked across all
// tags, so a light record going back also fails. Columns count bytes from 1: in
// NestedDeeperThan64Levels the prefix {"com":"anim","x": is 18 bytes, so the 64th "[" sits at
// column 82. With only brackets, the first "[" is level 1 and the 65th, at column 65, is refused.
INSTANTIATE_TEST_SUITE_P(
    LineChecks, TrackingReaderBad,
    testing::Values(
        BadCase{"EmptyTd", lines({meta(), render(1, 1), render_td(2, "")}), Error::Kind::Invalid, 0,
                "line 3: render record has an empty `td` array"},
        BadCase{"TstampBackwards", lines({meta(), render(1, 10), render(2, 20), render(3, 15)}),
                Error::Kind::Invalid, 0, "line 4: tstamp went backwards (15 after 20) at frmcnt 3; the file is corrupt"},
        BadCase{"TstampBackwardsOnAnotherTag", lines({meta(), render(1, 10), render(2, 5, "light")}),
                Error::Kind::Invalid, 0, "line 3: tstamp went backwards (5 after 10) at frmcnt 2; the file is corrupt"},
        BadCase{"TstampBackwardsFromZero",
                lines({meta(), render(-4, -9223372036854775807LL - 1), render(5, 0), render(6, -1)}),
                Error::Kind::Invalid, 0, "line 4: tstamp went backwards (-1 after 0) at frmcnt 6; the file is corrupt"},
        BadCase{"SecondEntryLacksUp",
                lines({meta(), render_td(1, kCam + R"(,{"tag":"x","tstamp":1,"pose":[0,0,0],"forward":[0,0,1]})")}),
                Error::Kind::Json, 2, "td[1]: missing key \"up\""},
        BadCase{"FrmcntWithFraction", lines({meta(), R"({"com":"render","frmcnt":30.0,"td":[)" + kCam + "]}"}),
                Error::Kind::Json, 2, "frmcnt"},
        BadCase{"TstampWithExponent", lines({meta(), render_td(1, R"({"tag":"camera","tstamp":1.5e16,"pose":[0,0,0],"forward":[0,0,1],"up":[0,1,0]})")}),
                Error::Kind::Json, 2, "tstamp"},
        BadCase{"TstampBeyond64Bits", lines({meta(), render_td(1, R"({"tag":"camera","tstamp":9223372036854775808,"pose":[0,0,0],"forward":[0,0,1],"up":[0,1,0]})")}),
                Error::Kind::Json, 2, "tstamp"},
        BadCase{"NegativeCameraWidth", lines({R"({"com":"meta","camerawidth":-1,"cameraheight":1})"}),
                Error::Kind::Json, 1, "camerawidth"},
        BadCase{"CameraWidthBeyond32Bits", lines({render(1, 1), R"({"com":"meta","camerawidth":4294967296,"cameraheight":1})"}),
                Error::Kind::Json, 2, "camerawidth"},
        BadCase{"PoseOfTwo", lines({meta(), render_td(1, R"({"tag":"camera","tstamp":1,"pose":[0,0],"forward":[0,0,1],"up":[0,1,0]})")}),
                Error::Kind::Json, 2, "pose"},
        BadCase{"PoseOfFour", lines({meta(), render_td(1, R"({"tag":"camera","tstamp":1,"pose":[0,0,0,0],"forward":[0,0,1],"up":[0,1,0]})")}),
                Error::Kind::Json, 2, "pose"},
        BadCase{"PoseWithAString", lines({meta(), render_td(1, R"({"tag":"camera","tstamp":1,"pose":[0,"0",0],"forward":[0,0,1],"up":[0,1,0]})")}),
                Error::Kind::Json, 2, "pose"},
        BadCase{"RepeatedMetaKey", lines({R"({"com":"meta","camerawidth":1,"camerawidth":2,"cameraheight":1})"}),
                Error::Kind::Json, 1, "duplicate key \"camerawidth\""},
        BadCase{"RepeatedCom", lines({meta(), R"({"com":"anim","com":"anim"})"}), Error::Kind::Json, 2,
                "duplicate key \"com\""},
        BadCase{"RepeatedRenderKey", lines({meta(), R"({"com":"render","frmcnt":1,"frmcnt":1,"td":[)" + kCam + "]}"}),
                Error::Kind::Json, 2, "duplicate key \"frmcnt\""},
        BadCase{"RepeatedEntryKey", lines({meta(), render_td(1, entry(1, "camera", R"(,"tag":"camera")"))}),
                Error::Kind::Json, 2, "td[0]: duplicate key \"tag\""},
        BadCase{"RepeatedOptionalEntryKey", lines({meta(), render(1, 1, "camera", R"(,"cx":1,"cx":null)")}),
                Error::Kind::Json, 2, "duplicate key \"cx\""},
        BadCase{"MissingCom", lines({meta(), R"({"kind":"render"})"}), Error::Kind::Json, 2, "missing key \"com\""},
        BadCase{"ComNotAString", lines({R"({"com":5})"}), Error::Kind::Json, 1, "com"},
        BadCase{"ComNull", lines({R"({"com":null})"}), Error::Kind::Json, 1, "com"},
        BadCase{"NotAnObject", lines({meta(), "[1,2,3]"}), Error::Kind::Json, 2, "object"},
        BadCase{"TrailingText", lines({meta() + " x"}), Error::Kind::Json, 1, "parse error"},
        BadCase{"TwoValues", lines({meta() + " " + meta()}), Error::Kind::Json, 1, "parse error"},
        BadCase{"ByteOrderMark", "\xEF\xBB\xBF" + lines({meta(), render(1, 1)}), Error::Kind::Json, 1, "byte-order mark"},
        BadCase{"ByteOrderMarkAfterSpaces", " \xEF\xBB\xBF" + lines({meta(), render(1, 1)}), Error::Kind::Json, 1,
                "byte-order mark"},
        BadCase{"ByteOrderMarkOnALaterLine", lines({meta(), "\xEF\xBB\xBF" + render(1, 1)}), Error::Kind::Json, 2,
                "byte-order mark"},
        BadCase{"TruncatedLine", lines({meta(), render(1, 1), R"({"com":"render","frm)"}), Error::Kind::Json, 3,
                "parse error"},
        BadCase{"NumberOutOfRange", lines({meta(R"(,"sensorwidth":1e400)")}), Error::Kind::Json, 1, ""},
        BadCase{"SensorWidthNotANumber", lines({meta(R"(,"sensorwidth":"4.8")")}), Error::Kind::Json, 1,
                "sensorwidth"},
        BadCase{"UuidNotAString", lines({meta(R"(,"uuid":7)")}), Error::Kind::Json, 1, "uuid"},
        BadCase{"TdNotAnArray", lines({meta(), R"({"com":"render","frmcnt":1,"td":{}})"}), Error::Kind::Json, 2, "td"},
        BadCase{"TdEntryNotAnObject", lines({meta(), render_td(1, kCam + ",3")}), Error::Kind::Json, 2,
                "td[1]: expected an object"},
        BadCase{"MissingTd", lines({meta(), R"({"com":"render","frmcnt":1})"}), Error::Kind::Json, 2,
                "missing key \"td\""},
        BadCase{"NullRequiredTag", lines({meta(), render_td(1, R"({"tag":null,"tstamp":1,"pose":[0,0,0],"forward":[0,0,1],"up":[0,1,0]})")}),
                Error::Kind::Json, 2, "tag"},
        // The line's object and 64 arrays: the 64th array's bracket is refused.
        BadCase{"NestedDeeperThan64Levels",
                lines({meta(), render(1, 1), R"({"com":"anim","x":)" + std::string(64, '[') + std::string(64, ']') + "}"}),
                Error::Kind::Json, 3, "column 82: nesting deeper than 64 levels"},
        BadCase{"OnlyOpeningBrackets", lines({meta(), std::string(100000, '[')}), Error::Kind::Json, 2,
                "column 65: nesting deeper than 64 levels"},
        BadCase{"LineNumbersCountEveryLine",
                lines({meta(), render(1, 1), render(2, 2), R"({"com":"scenelocs"})", "\t" + render(3, 3), "{oops}"}),
                Error::Kind::Json, 6, "parse error"},
        // A NUL after a value is a fault of the line, whatever follows it:
        // the bytes after it are never read (not even checked as UTF-8).
        BadCase{"NulAfterTheValue", lines({meta(), render(1, 1) + std::string("\0garbage", 8), render(2, 2)}),
                Error::Kind::Json, 2, "column 126: unexpected NUL character (U+0000)"},
        BadCase{"NulAndBadUtf8AfterTheValue", lines({meta() + std::string(" \0\xff\xfe", 4), render(1, 1)}),
                Error::Kind::Json, 1, "column 55: unexpected NUL character (U+0000)"},
        BadCase{"NulInsideAString", lines({meta(), std::string("{\"com\":\"an\0im\"}", 15) + "\xff"}),
                Error::Kind::Json, 2, "column 11: unexpected NUL character (U+0000)"}),
    [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// Bytes that are not valid UTF-8 fail as Io, not Json, and name the line in the message. Overlong
// forms and encoded surrogates count as invalid too.
INSTANTIATE_TEST_SUITE_P(
    ReadFaults, TrackingReaderBad,
    testing::Values(BadCase{"InvalidUtf8", lines({meta(), "{\"com\":\"anim\",\"x\":\"\xff\"}"}), Error::Kind::Io, 0,
                            "line 2 is not valid UTF-8"},
                    BadCase{"OverlongUtf8", lines({meta(), "{\"com\":\"anim\",\"x\":\"\xC0\xAF\"}"}), Error::Kind::Io,
                            0, "line 2 is not valid UTF-8"},
                    BadCase{"EncodedSurrogate", lines({"{\"com\":\"anim\",\"x\":\"\xED\xA0\x80\"}"}), Error::Kind::Io,
                            0, "line 1 is not valid UTF-8"}),
    [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// The OS's own text, with its code, is both the cause and the message after the path.
TEST(TrackingReader, MissingFileIsAnOsError) {
    TempFile f("");
    const auto missing = f.dir() / "absent.jsonl";
    auto r = CorvaneTrackingJsonl::open(missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Io);
    EXPECT_EQ(r.error().message(), missing.string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(r.error().cause().value(), "No such file or directory (os error 2)");
}

// Only the code in parentheses is matched, since the rest of the OS's text may differ.
TEST(TrackingReader, DirectoryFailsOnRead) {
    TempFile f("");
    auto r = CorvaneTrackingJsonl::open(f.dir());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Io);
    EXPECT_NE(r.error().message().find("(os error 21)"), std::string::npos) << r.error().message();
}

// A second meta line is counted, but its values are ignored. The first one read sets meta and the
// samples' intrinsics, even when a render line comes before it.
TEST(TrackingReader, FirstMetaLineIsKept) {
    auto r = read_text(lines({render(1, 1), meta(R"(,"uuid":"first")"),
                              R"({"com":"meta","camerawidth":640,"cameraheight":480,"uuid":"second"})"}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->meta_lines, 2u);
    EXPECT_EQ(r->meta.camerawidth, 1920u);
    EXPECT_EQ(r->meta.uuid, "first");
    EXPECT_EQ(r->samples()[0].intrinsics.width, 1920u);
}

TEST(TrackingReader, OnlyTheFirstEntryCountsAndTagsAreExact) {
    auto r = read_text(lines({meta(), render_td(1, entry(1, "Camera") + "," + entry(1)), render(2, 2, "Camera"),
                              render(3, 3, "camera"), render(4, 4, "light")}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->raw.size(), 1u);
    EXPECT_EQ(r->raw[0].frmcnt, 3);
    ASSERT_EQ(r->other_tags.size(), 2u);
    EXPECT_EQ(r->other_tags[0], (std::pair<std::string, std::uint64_t>{"Camera", 2}));
    EXPECT_EQ(r->other_tags[1], (std::pair<std::string, std::uint64_t>{"light", 1}));
}

// An explicit null reads as NaN, the same as an absent number. The sample then takes the nominal
// value: cy = 1440 / 2 = 720. A given value, such as cy 700.5, is used as it is.
TEST(TrackingReader, OptionalNumbers) {
    auto r = read_text(lines({meta(), render(1, 1, "camera", R"(,"cx":960,"cy":null)"),
                              render(2, 2, "camera", R"(,"cy":700.5)")}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->raw[0].cx, 960.0);
    EXPECT_TRUE(std::isnan(r->raw[0].cy));
    EXPECT_EQ(r->samples()[0].intrinsics.cx, 960.0);
    EXPECT_EQ(r->samples()[0].intrinsics.cy, 720.0);
    EXPECT_TRUE(std::isnan(r->raw[1].cx));
    EXPECT_EQ(r->samples()[1].intrinsics.cx, 960.0);
    EXPECT_EQ(r->samples()[1].intrinsics.cy, 700.5);
}

// The largest 32-bit camera width and the int64 extremes for frmcnt and tstamp are kept exactly.
TEST(TrackingReader, ExtremeIntegersAreKept) {
    const std::int64_t lo = -9223372036854775807LL - 1;
    const std::int64_t hi = 9223372036854775807LL;
    auto r = read_text(lines({R"({"com":"meta","camerawidth":4294967295,"cameraheight":1})", render(lo, lo),
                              render(hi, hi)}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->meta.camerawidth, 4294967295u);
    EXPECT_EQ(r->raw[0].tstamp, lo);
    EXPECT_EQ(r->raw[0].frmcnt, lo);
    EXPECT_EQ(r->raw[1].tstamp, hi);
    // Interpolating across the whole 64-bit range must neither overflow nor
    // lose the midpoint.
    auto mid = r->raw_at(0);
    ASSERT_TRUE(mid.has_value());
    EXPECT_EQ(mid->tstamp, 0);
    EXPECT_EQ(mid->frmcnt, lo);
}

}  // namespace

namespace {

// Lines the reading passes over are counted and said: a blank line ends the
// data as ever, and an unterminated last line that does not parse is skipped.
struct PassedOverCase {
    // Printed alone by PrintTo so a failing case is named.
    const char* name;
    friend void PrintTo(const PassedOverCase& c, std::ostream* os) { *os << c.name; }
    std::string text;
    // Render lines read before the data ended; every render here is a camera record, so it also
    // equals the number of samples.
    std::uint64_t render_lines;
    std::uint64_t end_line;
    // Non-empty lines after the end that were counted but not read as data.
    std::uint64_t ignored_lines;
    std::uint64_t cut_line;  // 0: none
    // Each warning after the path.
    std::vector<std::string> warnings;
};

class TrackingReaderPassedOver : public testing::TestWithParam<PassedOverCase> {};

// Every case must read. The test then checks the counters, the cut line and each warning in order.
TEST_P(TrackingReaderPassedOver, CountsAndSays) {
    const PassedOverCase& c = GetParam();
    TempFile f(c.text);
    auto r = CorvaneTrackingJsonl::open(f.path());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->render_lines, c.render_lines);
    EXPECT_EQ(r->samples().size(), c.render_lines);
    EXPECT_EQ(r->end_line, c.end_line);
    EXPECT_EQ(r->ignored_lines, c.ignored_lines);
    EXPECT_EQ(r->cut_line ? r->cut_line->line : 0u, c.cut_line);
    // Each expected warning is the path followed by the case's text, compared as a prefix of what
    // the reader said.
    const auto got = r->warnings();
    ASSERT_EQ(got.size(), c.warnings.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::string want = f.path().string() + c.warnings[i];
        // The skipped line's reason is the JSON reader's: only its start is ours.
        EXPECT_EQ(got[i].substr(0, want.size()), want) << got[i];
    }
}

// frmcnt and tstamp both run from `from` upward by one, so the lines stay in time order.
std::vector<std::string> renders(int from, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(render(from + i, from + i));
    return out;
}

// The same joining as `lines`, for a vector built up in steps.
std::string join_lines(const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
}

// A 31-line take whose line 9 is blank: 22 lines of the take follow it.
std::string take_with_blank_after_line_8(const std::string& blank) {
    std::vector<std::string> ls{meta()};
    for (const auto& r : renders(1, 7)) ls.push_back(r);
    ls.push_back(blank);
    for (const auto& r : renders(8, 22)) ls.push_back(r);
    return join_lines(ls);
}

// A render line broken off inside its td entry. It is used with no line feed after it, as a last
// line the file ends inside.
const std::string kCut = R"({"com":"render","frmcnt":9,"td":[{"tag":"cam)";

// Empty, white-space, NUL and Unicode-space lines after the end go uncounted; anything else
// counts, even what would not parse. A cut last line within the data is skipped with a warning
// naming its line. A cut line after the end is only counted. A NUL line's bytes after its NUL do
// not make a further line.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrackingReaderPassedOver,
    testing::Values(
        PassedOverCase{"BlankLineAfterLine8", take_with_blank_after_line_8(""), 7, 9, 22, 0,
                       {": 22 non-empty lines after line 8 ignored (a blank line ends the file)"}},
        PassedOverCase{"NulLineAfterLine8", take_with_blank_after_line_8(std::string(40, '\0')), 7, 9, 22, 0,
                       {": 22 non-empty lines after line 8 ignored (a blank line ends the file)"}},
        PassedOverCase{"SpacesLineAfterLine8", take_with_blank_after_line_8(" \t\xC2\xA0"), 7, 9, 22, 0,
                       {": 22 non-empty lines after line 8 ignored (a blank line ends the file)"}},
        // Blank, white-space and NUL lines after the end are not counted;
        // anything else is, even what would not parse.
        PassedOverCase{"OnlyLinesWithContentCount",
                       lines({meta(), render(1, 1), "", "", render(2, 2), " \t", std::string(3, '\0'), "garbage",
                              "\xff\xfe", "\xE3\x80\x80"}),
                       1, 3, 3, 0, {": 3 non-empty lines after line 2 ignored (a blank line ends the file)"}},
        PassedOverCase{"TrailingBlankLineSaysNothing", lines({meta(), render(1, 1), ""}), 1, 3, 0, 0, {}},
        PassedOverCase{"NulPaddingSaysNothing",
                       lines({meta(), render(1, 1)}) + std::string(300, '\0') + "\n" + std::string(9000, '\0'), 1, 3,
                       0, 0, {}},
        PassedOverCase{"WholeFileSaysNothing", lines({meta(), render(1, 1), render(2, 2)}), 2, 0, 0, 0, {}},
        PassedOverCase{"CutLastLineIsSkipped", lines({meta(), render(1, 1), render(2, 2)}) + kCut, 2, 0, 0, 4,
                       {":4: last line skipped: the file ends inside it (no line feed) and it does not parse: "}},
        PassedOverCase{"CutInsideACharacter",
                       lines({meta(), render(1, 1)}) + "{\"com\":\"anim\",\"note\":\"\xE2\x80", 1, 0, 0, 3,
                       {":3: last line skipped: the file ends inside it (no line feed) and it does not parse: "
                        "line 3 is not valid UTF-8"}},
        PassedOverCase{"CutLineAfterTheEndIsOnlyCounted", lines({meta(), render(1, 1), ""}) + kCut, 1, 3, 1, 0,
                       {": 1 non-empty lines after line 2 ignored (a blank line ends the file)"}},
        // A NUL line's own bytes after its NUL are not another line.
        PassedOverCase{"RestOfTheNulLineIsNotCounted",
                       lines({meta(), render(1, 1), std::string("\0garbage", 8), "more"}) + std::string(20000, 'x'), 1,
                       3, 2, 0, {": 2 non-empty lines after line 2 ignored (a blank line ends the file)"}}),
    [](const testing::TestParamInfo<PassedOverCase>& i) { return std::string(i.param.name); });

// Only a last line with no line feed that does not parse may be skipped. If skipping it leaves no
// camera record, or if it parses but breaks a rule, or if a line feed follows it, the file fails
// as usual.
INSTANTIATE_TEST_SUITE_P(
    CutLines, TrackingReaderBad,
    testing::Values(
        // With the cut line gone nothing usable is left: its fault is reported.
        BadCase{"CutOnlyCameraRecord", meta() + "\n" + kCut, Error::Kind::Json, 2, "parse error"},
        // Only a line that does not parse is skipped: one that reads but says
        // something impossible still fails.
        BadCase{"CutLastLineThatGoesBackwards", lines({meta(), render(1, 10)}) + render(2, 5), Error::Kind::Invalid, 0,
                "line 3: tstamp went backwards (5 after 10) at frmcnt 2; the file is corrupt"},
        // A line feed after it: not cut off, a broken line.
        BadCase{"BrokenLastLineWithLineFeed", lines({meta(), render(1, 1), kCut}), Error::Kind::Json, 3,
                "parse error"}),
    [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// The stream entry reads the same way.
TEST(TrackingReader, ParseSkipsACutLastLineAndCountsIgnoredLines) {
    std::istringstream cut(lines({meta(), render(1, 1)}) + kCut);
    auto a = CorvaneTrackingJsonl::parse("given.jsonl", cut);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    ASSERT_TRUE(a->cut_line.has_value());
    EXPECT_EQ(a->cut_line->line, 3u);
    EXPECT_EQ(a->raw.size(), 1u);

    // The warning uses the name given to parse as its path.
    std::istringstream blank(lines({meta(), render(1, 1), "", render(2, 2)}));
    auto b = CorvaneTrackingJsonl::parse("given.jsonl", blank);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    EXPECT_EQ(b->warnings(), (std::vector<std::string>{
                                 "given.jsonl: 1 non-empty lines after line 2 ignored (a blank line ends the file)"}));
}

// What follows the end is judged line by line as it is read, not kept:
// each line below lies across a boundary of the 8 KiB reads at every
// offset, and is counted exactly when it holds something once trimmed.
TEST(TrackingReader, LinesAfterTheEndAreCountedAcrossReads) {
    // A line placed after the data's end, and whether it must count as an ignored line.
    struct Tail {
        std::string text;
        bool counted;
    };
    const std::vector<Tail> tails{
        {std::string("\0\0\0", 3), false},
        {std::string(" \0 ", 3), false},
        {"\xE3\x80\x80\xE2\x80\xA8", false},              // U+3000, U+2028
        {std::string("\0 \0", 3), true},                    // white space inside the trimmed line
        {std::string("\0\xE3\x80\x80\0", 5), true},
        {std::string("\0\0x", 3), true},
        {"\xC0\x80", true},                                // an overlong NUL is no NUL
        {"\xED\xA0\x80", true},                            // a surrogate
        {"\xE3\x80", true},                                // cut inside a character
        {"\xF4\x90\x80\x80", true},                        // past U+10FFFF
    };
    const std::string head = lines({meta(), render(1, 1), ""});
    for (const Tail& t : tails) {
        // The tail starts `before` bytes ahead of offset 8192. For "\0\0\0" that is 1 to 4 bytes,
        // so every split of it falls on the boundary, up to the boundary landing just after its
        // last byte.
        for (std::size_t before = 1; before <= t.text.size() + 1; ++before) {
            // Each tail is tried both with a line feed and as the file's unterminated last line.
            for (const bool last : {false, true}) {
                SCOPED_TRACE(testing::PrintToString(t.text) + " from " + std::to_string(before) +
                             " bytes before a read boundary" + (last ? ", no line feed" : ""));
                // A line of spaces (not counted) brings the tail to the boundary.
                const std::size_t pad = 8192 - before - head.size() - 1;
                const std::string text = head + std::string(pad, ' ') + "\n" + t.text + (last ? "" : "\n");
                std::istringstream in(text);
                auto r = CorvaneTrackingJsonl::parse("t.jsonl", in);
                ASSERT_TRUE(r.has_value()) << r.error().message();
                // A counted tail is exactly one ignored line; an uncounted one leaves the count at
                // 0.
                EXPECT_EQ(r->ignored_lines, t.counted ? 1u : 0u);
            }
        }
    }
}

// Bytes made as they are read: a take, then `size` bytes of `fill` (after
// `between`), never held whole by the test.
class GeneratedTail : public std::streambuf {
public:
    // Serves `head` on the first underflow, then `size` bytes of `fill` in chunks of up to 64 KiB,
    // then end of file. At most one chunk is held at a time.
    GeneratedTail(std::string head, char fill, std::uint64_t size) : head_(std::move(head)), fill_(fill), left_(size) {}

protected:
    int_type underflow() override {
        // Moving head_ out and clearing it means the next underflow turns to the fill bytes.
        if (!head_.empty()) {
            chunk_ = std::move(head_);
            head_.clear();
        } else if (left_ > 0) {
            // 1 << 16 caps each chunk at 65536 bytes; the last chunk holds whatever is left.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, 1 << 16));
            chunk_.assign(n, fill_);
            left_ -= n;
        } else {
            return traits_type::eof();
        }
        // The get area points into chunk_, so chunk_ must not change until the stream asks for
        // more through the next underflow.
        setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
        return traits_type::to_int_type(chunk_[0]);
    }

private:
    // chunk_ owns the bytes currently handed to the stream; head_ is empty once served.
    std::string head_, chunk_;
    char fill_;
    // Fill bytes still to serve; it reaches 0 exactly once the tail has been produced.
    std::uint64_t left_;
};

// The peak resident size of this process, in KiB, since the last reset.
long peak_kib() {
    // VmHWM is the peak resident set size that Linux reports in KiB. std::stol skips the spaces
    // after the colon and stops at the unit. -1 means the line was not found.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

bool reset_peak() {
    // Writing to clear_refs asks Linux to reset the peak that VmHWM reports. good() after flushing
    // tells whether the write was accepted.
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
    refs.flush();
    return refs.good();
}

// A capture app that died leaves its file's preallocated tail of NULs: with
// no line feed in it, the whole tail is one line. Reading it, or a huge line
// after the end, costs no more memory than a line of the take.
TEST(TrackingReader, ALongTailAfterTheDataCostsNoMemory) {
    // 48 MiB of tail, far more than the 8 MiB growth allowed below.
    constexpr std::uint64_t kTail = 48ull << 20;
    struct Case {
        const char* name;
        std::string head;
        char fill;
        std::uint64_t ignored;
    };
    // Both NUL tails are one line of NULs and count as nothing. The line of "x" after the blank
    // line has content and counts once.
    const std::vector<Case> cases{
        {"NUL bytes after the last line", lines({meta(), render(1, 1), render(2, 2)}), '\0', 0},
        {"NUL bytes after a line feed of NULs", lines({meta(), render(1, 1), std::string(1, '\0')}), '\0', 0},
        {"one long line after a blank line", lines({meta(), render(1, 1), ""}), 'x', 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GeneratedTail bytes(c.head, c.fill, kTail);
        std::istream in(&bytes);
        // Without a reset, the peak would still hold earlier allocations and the comparison would
        // say nothing, so the test is skipped.
        if (!reset_peak()) GTEST_SKIP() << "the peak resident size cannot be reset here";
        const long before = peak_kib();
        auto r = CorvaneTrackingJsonl::parse("tail.jsonl", in);
        const long grown = peak_kib() - before;
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->ignored_lines, c.ignored);
        // 8 << 10 KiB is 8 MiB: reading must not hold the tail, or any long line after the end, in
        // memory.
        EXPECT_LT(grown, 8 << 10) << "KiB more at the peak while reading a 48 MiB tail";
        // eof shows the reader went on to the end of the tail rather than stopping early.
        EXPECT_TRUE(in.eof()) << "the tail is read to its end";
    }
}

}  // namespace
