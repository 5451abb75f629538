#include <RGSupport/PlistValue.h>

#include <gtest/gtest.h>

using rg::PlistValue;

TEST(PlistValue, ContainersAreSharedAndCopiesAreDeep) {
    PlistValue dict = PlistValue::dictionary();
    PlistValue alias = dict;
    alias.set("a", PlistValue::integer(1));
    EXPECT_TRUE(dict.sameObject(alias));
    EXPECT_EQ(dict.get("a").intValue(), 1);

    PlistValue copy = dict.deepCopy();
    EXPECT_FALSE(copy.sameObject(dict));
    EXPECT_EQ(copy, dict);
    copy.set("a", PlistValue::integer(2));
    EXPECT_EQ(dict.get("a").intValue(), 1);
}
