// The console's wire format: headers, the parameter frame, download blocks, upload files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "console/console_frames.h"
#include "temp_host.h"

namespace kestro::console {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every operation's header repeats its code in two pairs (0xFF, code, 0xFF, code); operations 1 to
// 6 keep their own number, 7 to 13 map to other codes, and any number outside 1 to 13 gets the
// code 0xFF.
TEST(ConsoleFrames, HeaderCodesOfEveryOperation) {
    const std::pair<int, int> cases[] = {{1, 1},   {2, 2},    {3, 3},     {4, 4},    {5, 5},   {6, 6},
                                         {7, 13},  {8, 10},   {9, 11},    {10, 12},  {11, 14}, {12, 16},
                                         {13, 17}, {0, 0xFF}, {14, 0xFF}, {-1, 0xFF}};
    for (auto [operation, code] : cases) {
        const auto h = commandHeader(operation);
        // The streamed operation number names the failing case, since one loop checks all sixteen.
        EXPECT_EQ(h[0], 0xFF) << operation;
        EXPECT_EQ(h[1], code) << operation;
        EXPECT_EQ(h[2], 0xFF) << operation;
        EXPECT_EQ(h[3], code) << operation;
    }
}

// The frame is the operation's header, the parameter byte, the marker's code bytes FF 08 FF 08, a
// checksum, then three zero bytes.
TEST(ConsoleFrames, ParameterFrameOfOperations9And10) {
    // The checksum is the parameter plus the marker's code bytes: 0xFF+0x08+0xFF+0x08 = 0x20E,
    // whose low byte is 0x0E, so 3 + 0x0E = 0x11.
    const auto f9 = parameterFrame(9, 3);
    EXPECT_EQ(Bytes(f9.begin(), f9.end()),
              (Bytes{0xFF, 0x0B, 0xFF, 0x0B, 0x03, 0xFF, 0x08, 0xFF, 0x08, 0x11, 0x00, 0x00, 0x00}));
    // 250 + 14 = 264, whose low byte 0x08 is sent.
    const auto f10 = parameterFrame(10, 250);  // p + 14 wraps to its low byte
    EXPECT_EQ(Bytes(f10.begin(), f10.end()),
              (Bytes{0xFF, 0x0C, 0xFF, 0x0C, 250, 0xFF, 0x08, 0xFF, 0x08, 0x08, 0x00, 0x00, 0x00}));
}

// Writes a content to a file in a temporary directory and collects the blocks a DownloadReader
// makes of it.
class Blocks : public ::testing::Test {
protected:
    // The blocks a file gives, and whether the reader ended the download after the last.
    std::vector<Bytes> blocksOf(const std::string& content) {
        const auto path = host.dir() / "download.bin";
        std::ofstream(path, std::ios::binary) << content;
        DownloadReader reader;
        EXPECT_TRUE(reader.open(path.string()));
        EXPECT_EQ(reader.length(), static_cast<long long>(content.size()));
        std::vector<Bytes> blocks;
        Bytes block;
        std::uint8_t sum = 0;
        while (reader.nextBlock(block, sum)) {
            // Each block ends with its checksum byte, which nextBlock also hands back in sum.
            EXPECT_EQ(sum, block.back());
            blocks.push_back(block);
            if (reader.finished()) break;
            // Bounds the loop if the reader never reports finished.
            if (blocks.size() > 100000) break;
        }
        // Every content, with or without a marker, must leave the reader finished.
        EXPECT_TRUE(reader.finished());
        return blocks;
    }
    // Low byte of the sum of the first count bytes, the same checksum the reader appends.
    static std::uint8_t sumOf(const Bytes& data, std::size_t count) {
        unsigned s = 0;
        for (std::size_t i = 0; i < count; ++i) s += data[i];
        return static_cast<std::uint8_t>(s);
    }
    test::TempHost host;
};

TEST_F(Blocks, MarkerIsSentAsItsCodeAndCountsInTheChecksum) {
    const auto blocks = blocksOf("ABCD****");
    ASSERT_EQ(blocks.size(), 1u);
    // Checksum: 0x41+0x42+0x43+0x44 = 0x10A, plus the marker's 0x20E gives 0x318, low byte 0x18.
    EXPECT_EQ(blocks[0], (Bytes{0x41, 0x42, 0x43, 0x44, 0xFF, 0x08, 0xFF, 0x08, 0x18}));
}

// A full block is 512 data bytes plus one checksum (513); a marker alone gives its four code bytes
// plus checksum (5).
TEST_F(Blocks, SizesOfFullAndFinalBlocks) {
    struct Case {
        std::string content;
        std::vector<std::size_t> sizes;
    };
    const std::string k512(512, 'a');
    const Case cases[] = {
        {k512 + k512 + "****", {513, 513, 5}},
        {k512 + "****", {513, 5}},
        {"****", {5}},
        {k512 + k512, {513, 513}},  // no marker: ends with the block reaching the end
        {std::string(1000, 'b'), {513, 489}},
        {"abcdef", {7}},                           // a short last group is sent as it is
        {"ab**" + std::string("**xy****"), {13}},  // only an aligned group of four is the marker
    };
    for (const Case& c : cases) {
        const auto blocks = blocksOf(c.content);
        std::vector<std::size_t> sizes;
        for (const Bytes& b : blocks) sizes.push_back(b.size());
        EXPECT_EQ(sizes, c.sizes) << c.content.size() << " bytes";
    }
}

TEST_F(Blocks, DataAfterTheMarkerIsNotSent) {
    const auto blocks = blocksOf("wxyz****trailing bytes");
    ASSERT_EQ(blocks.size(), 1u);
    // 4 data bytes, 4 code bytes and the checksum.
    EXPECT_EQ(blocks[0].size(), 9u);
}

TEST_F(Blocks, BlockContentAndChecksumOfBinaryData) {
    std::string content;
    // Values that cover many byte values, so the checksum's wrap at 256 is exercised.
    for (int i = 0; i < 700; ++i) content.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    content += "****";
    const auto blocks = blocksOf(content);
    // 704 bytes: a full block of 512, then the remaining 188 data bytes with the marker.
    ASSERT_EQ(blocks.size(), 2u);
    Bytes data(content.begin(), content.end());
    EXPECT_TRUE(std::equal(blocks[0].begin(), blocks[0].begin() + 512, data.begin()));
    EXPECT_EQ(blocks[0][512], sumOf(data, 512));
    Bytes second(data.begin() + 512, data.begin() + 700);
    EXPECT_TRUE(std::equal(blocks[1].begin(), blocks[1].begin() + 188, second.begin()));
    Bytes expectedTail{0xFF, 0x08, 0xFF, 0x08};
    EXPECT_TRUE(std::equal(blocks[1].begin() + 188, blocks[1].begin() + 192, expectedTail.begin()));
    // 0x0E is the marker's share of the checksum, as in the parameter frame.
    EXPECT_EQ(blocks[1][192], static_cast<std::uint8_t>(sumOf(second, 188) + 0x0E));
}

TEST(DownloadReaderFile, MissingFileDoesNotOpen) {
    DownloadReader reader;
    EXPECT_FALSE(reader.open("/nonexistent/dir/file.bin"));
    Bytes block;
    std::uint8_t sum = 0;
    EXPECT_FALSE(reader.nextBlock(block, sum));
}

// Feeds the stream one byte at a time until put reports the terminator, and returns what the file
// holds after finish.
std::string uploadOf(const std::string& stream, bool* terminated) {
    test::TempHost host;
    const auto path = host.dir() / "AprStruct.bin";
    UploadWriter writer;
    EXPECT_TRUE(writer.create(path.string()));
    for (char c : stream)
        if (writer.put(static_cast<std::uint8_t>(c))) break;
    *terminated = writer.terminated();
    // A run of '$' held back for a possible terminator is written only when the stream ended
    // without one.
    if (!writer.terminated()) writer.flushPending();
    EXPECT_TRUE(writer.finish());
    return test::TempHost::readFile(path);
}

// Four '$' in a row end the data; shorter runs and any other bytes, zero included, stay data, and
// the file always ends with the trailer.
TEST(UploadFile, DollarRuleAndTrailer) {
    const std::string trailer = std::string(64, '$') + "****";
    struct Case {
        std::string stream;
        std::string file;
        bool terminated;
    };
    const Case cases[] = {
        {"x$$y$$$$", "x$$y" + trailer, true},
        {"$$$a$b$$$$rest", "$$$a$b" + trailer, true},  // bytes after the terminator are not data
        {"$$$$", trailer, true},
        {"ab$$", "ab$$" + trailer, false},  // stopped in a run: the run is kept
        {std::string("\0\x01$\0", 4), std::string("\0\x01$\0", 4) + trailer, false},
    };
    for (const Case& c : cases) {
        bool terminated = false;
        EXPECT_EQ(uploadOf(c.stream, &terminated), c.file) << c.stream;
        EXPECT_EQ(terminated, c.terminated) << c.stream;
    }
}

}  // namespace
}  // namespace kestro::console
