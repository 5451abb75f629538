// The JSON writer: its exact output, and python3's json module reading it.
#include "PeerTools.h"
#include "WrittenInPieces.h"

#include <RGSupport/PlistCodec.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>

using rg::PlistValue;

namespace {

// A failed write is recorded but does not stop the test; the caller then compares whatever bytes
// came back.
std::string json(const PlistValue& v) {
    rg::PlistWriteResult r = rg::writePlistJson(v);
    EXPECT_TRUE(r.ok) << r.error;
    return r.bytes;
}

}  // namespace

TEST(PlistJson, Output) {
    // Keys go in out of order on purpose. The output sorts them by byte value: "B" before "a", "b"
    // and "list", with the non-ASCII key last.
    PlistValue record = PlistValue::dictionary();
    record.set("b", PlistValue::integer(1));
    record.set("a", PlistValue::array());
    record.set("B", PlistValue::dictionary());
    record.set("\xC3\xA9", PlistValue::boolean(false));
    PlistValue list = PlistValue::array();
    list.append(PlistValue::string("x"));
    list.append(PlistValue::dictionary());
    // last() gives access to the dictionary just appended, so the key lands inside the list, as
    // the expected text shows.
    list.last().set("k", PlistValue::real(0.5));
    record.set("list", list);

    struct Case {
        PlistValue value;
        std::string want;
    };
    // Each text ends in one line feed. Broken UTF-8 turns into U+FFFD: a sequence merely cut short
    // gives one, while the three bytes of an encoded surrogate give three. Neither "/" nor the
    // byte 7F is escaped. Dates count seconds from the start of 2001, so the one in 1969 is
    // negative. NaN and infinity have no JSON form and become null.
    const Case cases[] = {
        {PlistValue::string("quote \" backslash \\ slash / tab \t lf \n cr \r bs \b ff \f"),
         "\"quote \\\" backslash \\\\ slash / tab \\t lf \\n cr \\r bs \\b ff \\f\"\n"},
        {PlistValue::string(std::string("\x00\x01\x1F\x7F", 4)), "\"\\u0000\\u0001\\u001f\x7F\"\n"},
        {PlistValue::string("caf\xC3\xA9 \xF0\x9F\x98\x80"), "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"\n"},
        {PlistValue::string("bad \xFF \xE2\x82 \xED\xA0\x80!"),
         "\"bad \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!\"\n"},
        // Long runs are scanned sixteen bytes at a time: what needs escaping past them, and at their ends.
        {PlistValue::string(std::string(17, 'a') + "\x01" + std::string(16, 'b') + "\"\x7F" + std::string(18, 'c') +
                            "caf\xC3\xA9" + std::string(15, 'd') + "\xFF" + std::string(16, 'e') + "\\"),
         "\"" + std::string(17, 'a') + "\\u0001" + std::string(16, 'b') + "\\\"\x7F" + std::string(18, 'c') +
             "caf\xC3\xA9" + std::string(15, 'd') + "\xEF\xBF\xBD" + std::string(16, 'e') + "\\\\\"\n"},
        {PlistValue::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808\n"},
        {PlistValue::unsignedInteger(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615\n"},
        {PlistValue::real(0.1), "0.1\n"},
        {PlistValue::real(2.0), "2.0\n"},
        {PlistValue::real(-0.0), "-0.0\n"},
        {PlistValue::real(1e300), "1e+300\n"},
        {PlistValue::real(std::numeric_limits<double>::quiet_NaN()), "null\n"},
        {PlistValue::real(-std::numeric_limits<double>::infinity()), "null\n"},
        {PlistValue::boolean(true), "true\n"},
        {PlistValue::date(-992490140.0), "\"1969-07-20T20:17:40Z\"\n"},
        {PlistValue::data(std::string("\x00\xFF\x10", 3)), "\"AP8Q\"\n"},
        {PlistValue::data(""), "\"\"\n"},
        {PlistValue::array(), "[]\n"},
        {record,
         "{\n"
         "  \"B\": {},\n"
         "  \"a\": [],\n"
         "  \"b\": 1,\n"
         "  \"list\": [\n"
         "    \"x\",\n"
         "    {\n"
         "      \"k\": 0.5\n"
         "    }\n"
         "  ],\n"
         "  \"\xC3\xA9\": false\n"
         "}\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(json(c.value), c.want);

    rg::PlistWriteResult null = rg::writePlistJson(PlistValue());
    EXPECT_FALSE(null.ok);
    EXPECT_EQ(null.error, "null value at /");
    PlistValue deep = PlistValue::array();
    // The loop wraps the starting array kPlistMaxDepth times, which makes one level more than
    // allowed: 513 arrays against the 512 in the message.
    for (int i = 0; i < rg::kPlistMaxDepth; ++i) {
        PlistValue outer = PlistValue::array();
        outer.append(deep);
        deep = outer;
    }
    rg::PlistWriteResult tooDeep = rg::writePlistJson(deep);
    EXPECT_FALSE(tooDeep.ok);
    EXPECT_NE(tooDeep.error.find("nesting deeper than 512 levels"), std::string::npos) << tooDeep.error;
}

TEST(PlistJson, PythonReadsItAsWritten) {
    RG_REQUIRE_PEER("python3");
    PlistValue root = PlistValue::dictionary();
    root.set("text", PlistValue::string("controls \x01\x1F \"quoted\" \\ \t\r\n caf\xC3\xA9 \xF0\x9F\x98\x80"));
    root.set("big", PlistValue::unsignedInteger(std::numeric_limits<std::uint64_t>::max()));
    root.set("small", PlistValue::integer(std::numeric_limits<std::int64_t>::min()));
    root.set("reals", PlistValue::array());
    // 2.0 has to be written with its fraction, or Python would read an int and the isinstance
    // check below would fail.
    for (double d : {0.1, 2.0, -2.5e-7, 1e300}) root.get("reals").append(PlistValue::real(d));
    root.set("when", PlistValue::date(0));
    root.set("bytes", PlistValue::data("\x01\x02\x03\x04"));
    root.set("nested", PlistValue::dictionary());
    root.get("nested").set("z", PlistValue::array());
    root.get("nested").set("y", PlistValue::boolean(true));
    root.set("missing", PlistValue::real(std::numeric_limits<double>::infinity()));

    // Python writes the same text from what it read: same escapes, order, numbers and layout.
    const std::string ours = json(root);
    // Our text goes in on standard input, and a failed assert shows up as a non-zero exit status.
    // The comparison also ties us to Python's number style: it writes -2.5e-7 as -2.5e-07, so we
    // have to as well. ensure_ascii=False keeps non-ASCII characters unescaped, as our writer
    // does.
    rgtest::CommandResult run = rgtest::runCommand(
        {"python3", "-c",
         "import json, sys\n"
         "v = json.load(sys.stdin)\n"
         "assert v['big'] == 2**64 - 1 and v['small'] == -2**63 and v['missing'] is None\n"
         "assert isinstance(v['reals'][1], float)\n"
         "sys.stdout.write(json.dumps(v, indent=2, sort_keys=True, ensure_ascii=False) + '\\n')\n"},
        ours);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, ours);
}

TEST(PlistJson, WrittenInPiecesItIsTheSameTextAndRefusalsComeFirst) {
    PlistValue items = PlistValue::array();
    // The count serves two checks: it takes the text past 3 MiB (3145728 bytes), and it gives the
    // last item the index 59999 that the error path below names.
    for (int i = 0; i < 60000; ++i) {
        items.append(PlistValue::dictionary());
        items.last().set("name", PlistValue::string("item \"" + std::to_string(i) + "\" caf\xC3\xA9"));
        items.last().set("size", PlistValue::integer(i));
    }
    PlistValue root = PlistValue::dictionary();
    root.set("_items", items);
    const std::string whole = json(root);
    ASSERT_GT(whole.size(), std::size_t(3) << 20);

    rgtest::expectWrittenInPieces([&](const rgtest::PieceSink& sink) { return rg::writePlistJson(root, sink); }, whole);

    std::size_t calls = 0;
    // Used only for writes that have to be refused. It should never run, so its return value plays
    // no part in the result; the count is what matters.
    auto count = [&](std::string_view) {
        ++calls;
        return false;
    };

    // What the writer cannot take fails with the in-memory write's error,
    // and the sink never sees a partial text, however late the fault comes.
    calls = 0;
    PlistValue late = root;
    // 1e12 seconds is over 31000 years past 2001, far beyond year 9999. Placed in the last item,
    // the fault is found in time only if the whole value is checked before the first piece goes
    // out.
    late.get("_items").last().set("when", PlistValue::date(1e12));
    rg::PlistWriteResult badDate = rg::writePlistJson(late, count);
    EXPECT_FALSE(badDate.ok);
    EXPECT_EQ(badDate.error, "date outside the years 0001-9999 at /_items/59999/when");
    EXPECT_EQ(rg::writePlistJson(PlistValue(), count).error, "null value at /");
    // Covers both refusals above, as they share the counter.
    EXPECT_EQ(calls, 0u);
}
