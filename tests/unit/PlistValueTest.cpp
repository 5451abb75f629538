/*
 * Pins down how property-list values behave in memory, whether built by hand or by the XML and
 * binary readers. A PlistValue is a handle: copying one shares the container behind it, so a
 * change or a freeze made through one handle shows through the others, and only deepCopy or
 * shallowCopy gives a new container. The tests build values with the factory functions, change
 * them through handles and compare them with ==, with a std::map, or with the result of a write
 * and a parse. The last tests rely on parsed values outliving their document and on lookups from
 * several threads.
 */
#include <RGSupport/PlistCodec.h>
#include <RGSupport/PlistValue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using rg::PlistValue;

TEST(PlistValue, ContainersAreSharedAndDeepCopiesAreNewAndMutable) {
    PlistValue inner = PlistValue::array();
    inner.append(PlistValue::string("x"));
    PlistValue dict = PlistValue::dictionary();
    dict.set("list", inner);
    PlistValue alias = dict;
    alias.set("a", PlistValue::integer(1));
    EXPECT_TRUE(dict.sameObject(alias));
    EXPECT_EQ(dict.get("a").intValue(), 1);

    // Freezing goes all the way down: inner is a handle to the list stored in dict, so it turns
    // immutable too although freeze was never called on it.
    dict.freeze();
    EXPECT_FALSE(dict.isMutable());
    EXPECT_FALSE(inner.isMutable());
    EXPECT_THROW(dict.set("b", PlistValue::integer(2)), std::logic_error);
    EXPECT_THROW(inner.append(PlistValue::integer(2)), std::logic_error);

    // A deep copy of a frozen value can be changed again at every level tested here. The append
    // below goes through the handle that get returns, so it reaches the list held by copy, while
    // inner keeps its single element.
    PlistValue copy = dict.deepCopy();
    EXPECT_EQ(copy, dict);
    EXPECT_FALSE(copy.sameObject(dict));
    EXPECT_FALSE(copy.get("list").sameObject(inner));
    ASSERT_TRUE(copy.isMutable());
    copy.get("list").append(PlistValue::integer(3));
    copy.set("a", PlistValue::integer(2));
    EXPECT_EQ(inner.size(), 1u);
    EXPECT_EQ(dict.get("a").intValue(), 1);
}

TEST(PlistValue, ShallowCopiesShareTheMembersAndLookUpLikeTheOriginal) {
    PlistValue dict = PlistValue::dictionary();
    for (int i = 0; i < 40; ++i) dict.set("key" + std::to_string(i), PlistValue::integer(i));
    dict.set("list", PlistValue::array());
    dict.get("list").append(PlistValue::string("x"));
    ASSERT_NE(dict.find("key7"), nullptr);  // the original has its index now
    dict.freeze();

    // The argument does not limit later growth: 40 more keys go into this copy below. The source
    // is frozen, yet the copy can be changed.
    PlistValue copy = dict.shallowCopy(2);
    ASSERT_TRUE(copy.isMutable());
    EXPECT_FALSE(copy.sameObject(dict));
    EXPECT_EQ(copy, dict);
    EXPECT_TRUE(copy.get("list").sameObject(dict.get("list")));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(copy.get("key" + std::to_string(i)).intValue(), i) << i;
    EXPECT_EQ(copy.find("key40"), nullptr);
    // Changes, growth past the copied index among them, are the copy's own.
    for (int i = 40; i < 80; ++i) copy.set("key" + std::to_string(i), PlistValue::integer(i));
    copy.set("key3", PlistValue::string("three"));
    EXPECT_TRUE(copy.remove("key5"));
    EXPECT_EQ(copy.get("key79").intValue(), 79);
    EXPECT_EQ(copy.get("key3").stringValue(), "three");
    EXPECT_EQ(copy.find("key5"), nullptr);
    // 41 is the 40 numbered keys plus "list". The additions, the replacement and the removal made
    // in copy must leave this count alone.
    EXPECT_EQ(dict.size(), 41u);
    EXPECT_EQ(dict.get("key3").intValue(), 3);
    EXPECT_EQ(dict.find("key79"), nullptr);

    // The list was frozen along with dict, so appending works only because the shallow copy is a
    // new, mutable array. Its element is still the same string object as in the original.
    PlistValue list = dict.get("list").shallowCopy();
    list.append(PlistValue::integer(1));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(dict.get("list").size(), 1u);
    EXPECT_TRUE(list.at(0).sameObject(dict.get("list").at(0)));
    EXPECT_EQ(PlistValue::string("s").shallowCopy().stringValue(), "s");
}

TEST(PlistValue, DictionaryLookupSurvivesGrowthAndRemoval) {
    PlistValue dict = PlistValue::dictionary();
    for (int i = 0; i < 1000; ++i) dict.set("key" + std::to_string(i), PlistValue::integer(i));
    // Setting a key that is present replaces its value and adds no entry. That is why removing the
    // 500 even keys from 1000 leaves exactly 500, with key7 now holding -7.
    dict.set("key7", PlistValue::integer(-7));
    for (int i = 0; i < 1000; i += 2) EXPECT_TRUE(dict.remove("key" + std::to_string(i)));
    EXPECT_FALSE(dict.remove("key0"));
    EXPECT_EQ(dict.size(), 500u);
    for (int i = 1; i < 1000; i += 2) ASSERT_EQ(dict.get("key" + std::to_string(i)).intValue(), i == 7 ? -7 : i);
    EXPECT_FALSE(dict.contains("key2"));
    dict.set("key1", PlistValue());  // a null value removes
    EXPECT_FALSE(dict.contains("key1"));
    auto keys = dict.sortedKeys();
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

// Reading from the wrong kind is harmless and gives null, 0 or an empty string, but changing it
// throws. Appending null throws as well, with invalid_argument, whereas setting a dictionary key
// to null removes that key.
TEST(PlistValue, WrongKindsGiveEmptyResultsNotCrashes) {
    PlistValue number = PlistValue::integer(5);
    EXPECT_TRUE(number.get("x").isNull());
    EXPECT_TRUE(number.at(0).isNull());
    EXPECT_EQ(number.size(), 0u);
    EXPECT_EQ(number.stringValue(), "");
    EXPECT_THROW(number.set("x", PlistValue::integer(1)), std::logic_error);
    PlistValue list = PlistValue::array();
    EXPECT_THROW(list.append(PlistValue()), std::invalid_argument);
    EXPECT_TRUE(list.last().isNull());
}

// One value with what truthValue, intValue and description must give for it; the name only labels
// a failure.
struct ConversionCase {
    const char* name;
    PlistValue value;
    bool truth;
    std::int64_t integer;
    const char* text;
};

TEST(PlistValue, Conversions) {
    const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
    // Strings convert by their leading number: "  -17abc" skips the spaces and stops at the
    // letter, giving -17, and "YES" is true yet has the integer value 0. Numbers that do not fit
    // are clamped to the nearest int64 limit instead of wrapping, and a real drops its fraction,
    // so 2.5 gives 2. Data is described in hex, in groups of four bytes. The date is 366 days of
    // 86400 seconds before 2001, because 2000 was a leap year.
    const ConversionCase cases[] = {
        {"absent", PlistValue(), false, 0, ""},
        {"YES", PlistValue::string("YES"), true, 0, "YES"},
        {"NO", PlistValue::string("NO"), false, 0, "NO"},
        {"true", PlistValue::string("true"), true, 0, "true"},
        {"digits", PlistValue::string("42"), true, 42, "42"},
        {"signed digits", PlistValue::string("  -17abc"), true, -17, "  -17abc"},
        {"zero string", PlistValue::string("000"), false, 0, "000"},
        {"huge digits", PlistValue::string("99999999999999999999999"), true, std::numeric_limits<std::int64_t>::max(),
         "99999999999999999999999"},
        {"huge negative", PlistValue::string("-99999999999999999999999"), true,
         std::numeric_limits<std::int64_t>::min(), "-99999999999999999999999"},
        {"integer", PlistValue::integer(-3), true, -3, "-3"},
        {"zero", PlistValue::integer(0), false, 0, "0"},
        {"int64 min", PlistValue::integer(std::numeric_limits<std::int64_t>::min()), true,
         std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {"uint64 max", PlistValue::unsignedInteger(max64), true, std::numeric_limits<std::int64_t>::max(),
         "18446744073709551615"},
        {"real", PlistValue::real(2.5), true, 2, "2.5"},
        {"real shortest", PlistValue::real(0.1), true, 0, "0.1"},
        {"nan", PlistValue::real(std::nan("")), false, 0, "nan"},
        {"true bool", PlistValue::boolean(true), true, 1, "1"},
        {"false bool", PlistValue::boolean(false), false, 0, "0"},
        {"data", PlistValue::data(std::string("\x01\xab\x00\xff\x10", 5)), false, 0, "<01ab00ff 10>"},
        {"date", PlistValue::date(-31622400.0), false, 0, "2000-01-01T00:00:00Z"},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.truthValue(), c.truth);
        EXPECT_EQ(c.value.intValue(), c.integer);
        EXPECT_EQ(c.value.description(), c.text);
    }
    // Clamped as well: keeping just the low 32 bits would give 705032704.
    EXPECT_EQ(PlistValue::string("5000000000").int32Value(), std::numeric_limits<std::int32_t>::max());
}

TEST(PlistValue, EqualityDistinguishesKindsAndUnsignedValues) {
    EXPECT_NE(PlistValue::integer(1), PlistValue::real(1.0));
    // Both hold the same 64 bits, so comparing raw bits would call them equal. The next line shows
    // that unsignedness alone does not make two values differ.
    EXPECT_NE(PlistValue::integer(-1), PlistValue::unsignedInteger(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(PlistValue::unsignedInteger(5), PlistValue::integer(5));
    // Unlike doubles in C++, two NaN values are equal here, which lets whole documents containing
    // NaN be compared with ==.
    EXPECT_EQ(PlistValue::real(std::nan("")), PlistValue::real(std::nan("")));
    EXPECT_NE(PlistValue::string("a"), PlistValue::data("a"));
}

TEST(PlistValue, DeepNestingCopiesAndCompares) {
    PlistValue root = PlistValue::array();
    PlistValue cursor = root;
    // Counting starts at 1 because root is itself a level, so the finished chain is exactly
    // kPlistMaxDepth arrays deep. Moving cursor to next only rebinds the handle; root keeps the
    // chain reachable.
    for (int depth = 1; depth < rg::kPlistMaxDepth; ++depth) {
        PlistValue next = PlistValue::array();
        cursor.append(next);
        cursor = next;
    }
    PlistValue copy = root.deepCopy();
    EXPECT_EQ(copy, root);
}

TEST(PlistValue, DictionaryMatchesAReferenceMapUnderRandomChanges) {
    std::map<std::string, std::int64_t> reference;
    PlistValue dict = PlistValue::dictionary();
    // The fixed seed makes a failure repeatable. With only 300 keys over 20000 steps, keys are
    // removed and added again many times, and about a third of the steps are removals, some of
    // them of absent keys.
    std::mt19937 random(7);
    for (int step = 0; step < 20000; ++step) {
        std::string key = "k" + std::to_string(random() % 300);
        if (random() % 3 == 0) {
            EXPECT_EQ(dict.remove(key), reference.erase(key) == 1);
        } else {
            dict.set(key, PlistValue::integer(step));
            reference[key] = step;
        }
        if (step % 997 == 0) {
            ASSERT_EQ(dict.size(), reference.size());
            for (const auto& [k, v] : reference) ASSERT_EQ(dict.get(k).intValue(), v) << k;
        }
    }
    ASSERT_EQ(dict.size(), reference.size());
    for (const auto& [k, v] : reference) ASSERT_EQ(dict.get(k).intValue(), v) << k;
    // The loops over reference look only at keys that should be present; this one also finds keys
    // that should have gone.
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(dict.contains("k" + std::to_string(i)), reference.count("k" + std::to_string(i)) == 1);
}

namespace {

// A document large enough that the readers take its objects from blocks.
PlistValue largeDocument() {
    PlistValue items = PlistValue::array();
    for (int i = 0; i < 12000; ++i) {
        PlistValue item = PlistValue::dictionary();
        item.set("_name", PlistValue::string("device " + std::to_string(i)));
        item.set("a_rather_long_property_key", PlistValue::string(i % 2 ? "Yes" : "No"));
        item.set("serial_number", PlistValue::string("SN-" + std::to_string(i * 7919)));
        item.set("size_in_bytes", PlistValue::integer(i * 4096));
        items.append(std::move(item));
    }
    PlistValue root = PlistValue::dictionary();
    // Together with "_items" the root has 13 entries; the threaded test looks up these twelve by
    // name.
    for (int k = 0; k < 12; ++k) root.set("key" + std::to_string(k), PlistValue::integer(k));
    root.set("_items", items);
    return root;
}

}  // namespace

TEST(PlistValue, ParsedDocumentsShareKeysAndTheirValuesOutliveThem) {
    const PlistValue original = largeDocument();
    const std::string xml = rg::writePlistXml(original).bytes;
    const std::string binary = rg::writePlistBinary(original).bytes;
    // Guards the premise of the test: a smaller document might no longer exercise the way readers
    // build large ones.
    ASSERT_GT(xml.size(), std::size_t(1) << 20);
    for (const std::string* bytes : {&xml, &binary}) {
        SCOPED_TRACE(bytes == &xml ? "xml" : "binary");
        // Declared outside the inner scope so that these handles are still in use after the parse
        // result and its other handles are gone.
        PlistValue kept, keptText, copied = PlistValue::dictionary();
        {
            rg::PlistParseResult parsed = rg::parsePlist(*bytes, rg::kPlistFormsDocument, rg::PlistMutability::Mutable);
            ASSERT_TRUE(parsed.ok()) << parsed.error;
            EXPECT_EQ(parsed.value, original);
            PlistValue items = parsed.value.get("_items");
            EXPECT_TRUE(items.at(1).entries()[0].key.sameText(items.at(2).entries()[0].key));
            kept = items.at(4321);
            // A dictionary set from another's keys shares their text, which
            // then outlives the document as its values do.
            for (const rg::PlistDictEntry& entry : items.at(77).entries()) copied.set(entry.key, entry.value);
            // Item 78 has the same first key as item 77, so this replaces the value copied just
            // above and adds no entry.
            copied.set(items.at(78).entries()[0].key, PlistValue::string("over"));
            EXPECT_TRUE(copied.entries()[0].key.sameText(items.at(77).entries()[0].key));
            keptText = items.at(9999).get("serial_number");
            // Parsed containers grow past the room they were built with.
            items.append(PlistValue::string("one more"));
            items.at(5).set("added", PlistValue::boolean(true));
            EXPECT_TRUE(items.at(5).remove("_name"));
            EXPECT_EQ(items.last().stringValue(), "one more");
            EXPECT_TRUE(items.at(5).get("added").boolValue());
        }
        EXPECT_EQ(kept.get("_name").stringValue(), "device 4321");
        // The change is made on a deep copy because original is shared by both passes, and the
        // binary pass still compares its parsed value with it.
        PlistValue want = original.get("_items").at(77).deepCopy();
        want.set(want.entries()[0].key, PlistValue::string("over"));
        EXPECT_EQ(copied, want);
        EXPECT_EQ(keptText.stringValue(), "SN-" + std::to_string(9999 * 7919));
    }
}

TEST(PlistValue, ParsedDictionariesAreLookedUpFromManyThreadsAtOnce) {
    const std::string binary = rg::writePlistBinary(largeDocument()).bytes;
    for (int round = 0; round < 20; ++round) {
        // Each round parses anew, so the threads make the first lookups on a dictionary nobody has
        // searched yet. Parsing once would test that moment only once.
        rg::PlistParseResult parsed = rg::parsePlistBinary(binary, rg::PlistMutability::Immutable);
        ASSERT_TRUE(parsed.ok()) << parsed.error;
        const PlistValue root = parsed.value;
        std::atomic<int> found{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int k = 0; k < 12; ++k)
                    if (root.get("key" + std::to_string(k)).intValue() == k) ++found;
            });
        for (std::thread& thread : threads) thread.join();
        // Four threads with twelve hits each make 48; a lower count means a lookup missed its key
        // or got a wrong value.
        EXPECT_EQ(found.load(), 4 * 12);
    }
}
