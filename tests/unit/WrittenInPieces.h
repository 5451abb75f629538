// For the writers' tests: what a writer hands its sink, joined, is the whole
// output it writes in memory, in more than one piece, and a sink that
// refuses the first piece fails the write there.
#pragma once

#include <RGSupport/PlistCodec.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

namespace rgtest {

using PieceSink = std::function<bool(std::string_view)>;
using WriteToSink = std::function<rg::PlistWriteResult(const PieceSink&)>;

inline void expectWrittenInPieces(const WriteToSink& write, const std::string& whole) {
    std::string joined;
    std::size_t pieces = 0;
    rg::PlistWriteResult streamed = write([&](std::string_view piece) {
        joined.append(piece);
        ++pieces;
        return true;
    });
    ASSERT_TRUE(streamed.ok) << streamed.error;
    EXPECT_TRUE(streamed.bytes.empty());
    EXPECT_EQ(joined, whole);
    EXPECT_GT(pieces, 1u);

    std::size_t calls = 0;
    EXPECT_FALSE(write([&](std::string_view) {
                     ++calls;
                     return false;
                 }).ok);
    EXPECT_EQ(calls, 1u);
}

}  // namespace rgtest
