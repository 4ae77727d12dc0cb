// Downloads and command frames of the console link, on virtual time.

#include <memory>

#include "console_fixture.h"

namespace kestro::test {
namespace {

const Bytes kHeader1{0xFF, 0x01, 0xFF, 0x01};

using Notices = std::vector<NoticeCollector::Notice>;

// Consoles of both kinds are in the field: one answers a download's header like a block,
// the other answers blocks only. Every download case runs against both.
class ConsoleDownload : public ConsoleLink, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ConsoleLink::SetUp();
        downloads.answersHeader = GetParam();
        answerDownloads();
    }
    bool answersHeader() const { return GetParam(); }
    // The notifications of a download whose blocks are all acknowledged at once: one per
    // ACK (the header's first, when it is answered), then the console's end byte.
    Notices progress(std::uintptr_t length, int blocks) const {
        Notices out;
        const int acks = blocks + (answersHeader() ? 1 : 0);
        for (int i = 1; i <= acks; ++i) out.emplace_back(length, i * 512);
        out.emplace_back(length, static_cast<std::intptr_t>(length));
        return out;
    }
    // Block 1 follows the header's ACK at the write thread's next look; without an answer
    // it goes out when the header window (1 s) closes.
    void expectBlockOneInTime(const std::vector<Written>& w) const {
        ASSERT_GE(w.size(), 2u);
        const long long gap = w[1].atMs - w[0].atMs;
        if (answersHeader())
            EXPECT_LE(gap, 400);
        else
            EXPECT_EQ(gap, 1000);
        EXPECT_LE(gap, 2500);
    }
};

INSTANTIATE_TEST_SUITE_P(BothConsoles, ConsoleDownload, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "AnswersHeader" : "IgnoresHeader";
                         });

TEST_P(ConsoleDownload, OneBlockFile) {
    ASSERT_EQ(console->ConsoleDownLoad(makeFile("one.apr", "ABCD****").c_str(), 0, 1), 1);
    ASSERT_TRUE(notices.waitFor({8, 8}));
    ASSERT_TRUE(waitServed());
    const auto w = peer.written();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].bytes, kHeader1);
    EXPECT_GE(w[0].atMs, 3000);  // the write thread's start delay
    EXPECT_EQ(w[1].bytes, (Bytes{0x41, 0x42, 0x43, 0x44, 0xFF, 0x08, 0xFF, 0x08, 0x18}));
    expectBlockOneInTime(w);
    EXPECT_EQ(notices.notices(), progress(8, 1));
}

TEST_P(ConsoleDownload, BlocksOf513And513And5WithTheirChecksums) {
    std::string content;
    for (int i = 0; i < 1024; ++i) content.push_back(static_cast<char>((i * 13 + 5) % 251));
    content += "****";
    ASSERT_EQ(console->ConsoleDownLoad(makeFile("a.apr", content).c_str(), 0, 1), 1);
    ASSERT_TRUE(notices.waitFor({1028, 1028}));
    ASSERT_TRUE(waitServed());

    const auto w = peer.written();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0].bytes, kHeader1);
    EXPECT_EQ(w[1].bytes.size(), 513u);
    EXPECT_EQ(w[2].bytes.size(), 513u);
    EXPECT_EQ(w[3].bytes, (Bytes{0xFF, 0x08, 0xFF, 0x08, 0x0E}));
    expectBlockOneInTime(w);
    // Every block was accepted, so every checksum matched, and the file arrived whole.
    EXPECT_EQ(downloads.blocks.size(), 3u);
    EXPECT_EQ(downloads.fileData(), content);
    EXPECT_EQ(notices.notices(), progress(1028, 3));
    EXPECT_EQ(console->transferLength(), 1028);
}

TEST_P(ConsoleDownload, RefusedBlockIsSentAgain) {
    std::string content;
    for (int i = 0; i < 1500; ++i) content.push_back(static_cast<char>('0' + i % 43));
    content += "****";
    for (int refused : {1, 2, 3}) {
        SCOPED_TRACE(refused);
        const auto before = peer.written().size();
        {
            std::lock_guard<std::mutex> lock(downloads.mutex);
            downloads.blocks.clear();
            downloads.nakBlock = refused;
        }
        ASSERT_EQ(console->ConsoleDownLoad(makeFile("b.apr", content).c_str(), 0, 2), 1);
        ASSERT_TRUE(waitServed());
        ASSERT_TRUE(waitUntil([&] { return notices.notices().size() == progress(1504, 3).size() * refused; },
                              std::chrono::seconds(10)));
        std::vector<Bytes> w;
        for (std::size_t i = before; i < peer.written().size(); ++i) w.push_back(peer.written()[i].bytes);
        // header, the blocks, and the refused block once more right after itself
        ASSERT_EQ(w.size(), 5u);
        EXPECT_EQ(w[static_cast<std::size_t>(refused)], w[static_cast<std::size_t>(refused) + 1]);
        EXPECT_EQ(w[4].size(), 481u);
        EXPECT_EQ(downloads.fileData(), content);
    }
    // A NAK is no acknowledgement: the numbers are those of a download without one.
    const Notices one = progress(1504, 3);
    Notices all;
    for (int i = 0; i < 3; ++i) all.insert(all.end(), one.begin(), one.end());
    EXPECT_EQ(notices.notices(), all);
}

TEST_P(ConsoleDownload, LostAnswerToTheFirstBlockIsMadeUpFor) {
    // The console takes block 1 but its ACK is lost on the line.
    auto lost = std::make_shared<bool>(false);
    peer.setResponder([this, lost](const Bytes& written) {
        const Bytes reply = downloads.answer(written);
        if (!*lost && !DownloadConsole::isHeader(written)) {
            *lost = true;
            return Bytes{};
        }
        return reply;
    });
    std::string content;
    for (int i = 0; i < 1200; ++i) content.push_back(static_cast<char>('0' + i % 43));
    content += "****";
    ASSERT_EQ(console->ConsoleDownLoad(makeFile("l.apr", content).c_str(), 0, 2), 1);
    ASSERT_TRUE(notices.waitFor({1204, 1204}));
    ASSERT_TRUE(waitServed());
    const auto w = writes();
    const Bytes header{0xFF, 0x02, 0xFF, 0x02};
    if (answersHeader()) {
        // The header was answered: block 1 alone goes again.
        ASSERT_EQ(w.size(), 5u);
        EXPECT_EQ(w[0], header);
        EXPECT_EQ(w[2], w[1]);
    } else {
        // Nothing was answered: the download starts again with the header.
        ASSERT_EQ(w.size(), 6u);
        EXPECT_EQ(w[0], header);
        EXPECT_EQ(w[2], header);
        EXPECT_EQ(w[3], w[1]);
    }
    const std::size_t last = w.size() - 3;  // the blocks of the attempt that went through
    EXPECT_EQ(w[last].size(), 513u);
    EXPECT_EQ(w[last + 1].size(), 513u);
    EXPECT_EQ(w[last + 2].size(), 181u);
    EXPECT_NE(w[last], w[last + 1]);
}

TEST_P(ConsoleDownload, SilentConsoleGetsTheHeaderAgainAndTheDownloadIsGivenUp) {
    downloads.silent = true;
    ASSERT_EQ(console->ConsoleDownLoad(makeFile("c.apr", "ABCD****").c_str(), 0, 3), 1);
    ASSERT_TRUE(notices.waitFor({1, 3}));
    ASSERT_TRUE(waitServed());
    const auto w = peer.written();
    // Block 1 goes out when the header window (1 s) closes and has 2 s for its answer.
    // Nothing has answered: the header again, 2 s apart, each followed by block 1 when
    // its window closes; the fifth retry gives up, 11 s after the first header.
    const Bytes header{0xFF, 0x03, 0xFF, 0x03};
    const Bytes block1{0x41, 0x42, 0x43, 0x44, 0xFF, 0x08, 0xFF, 0x08, 0x18};
    const std::vector<std::pair<long long, Bytes>> expected{
        {0, header},    {1000, block1}, {3000, header}, {4000, block1}, {5000, header},
        {6000, block1}, {7000, header}, {8000, block1}, {9000, header}, {10000, block1}};
    ASSERT_EQ(w.size(), expected.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        EXPECT_EQ(w[i].bytes, expected[i].second) << i;
        EXPECT_EQ(w[i].atMs - w[0].atMs, expected[i].first) << i;
    }
    EXPECT_EQ(notices.notices(), (Notices{{1, 3}}));
}

TEST_P(ConsoleDownload, NoiseInFrontOfEveryAnswerDoesNotDeafenTheLink) {
    // 100 stray bytes before each answer: taken at once, not one per 300 ms.
    for (int i = 0; i < 100; ++i) downloads.noiseBeforeAnswer.push_back(static_cast<std::uint8_t>(0x30 + i % 64));
    const std::string content = std::string(1024, 'n') + "****";
    ASSERT_EQ(console->ConsoleDownLoad(makeFile("n.apr", content).c_str(), 0, 1), 1);
    ASSERT_TRUE(notices.waitFor({1028, 1028}));
    ASSERT_TRUE(waitServed());
    const auto w = peer.written();
    ASSERT_EQ(w.size(), 4u);
    expectBlockOneInTime(w);
    EXPECT_EQ(downloads.fileData(), content);
    EXPECT_EQ(notices.notices(), progress(1028, 3));
}

TEST_P(ConsoleDownload, NoiseHalfASecondBeforeTheDownloadIsNoHindrance) {
    Bytes noise;
    for (int i = 0; i < 100; ++i) noise.push_back(static_cast<std::uint8_t>(0x40 + i % 32));
    peer.sendAt(2500, noise);  // the header goes out at 3000
    const std::string content = std::string(1024, 'p') + "****";
    ASSERT_EQ(console->ConsoleDownLoad(makeFile("p.apr", content).c_str(), 0, 1), 1);
    ASSERT_TRUE(notices.waitFor({1028, 1028}));
    ASSERT_TRUE(waitServed());
    EXPECT_EQ(downloads.fileData(), content);
    EXPECT_EQ(notices.notices(), progress(1028, 3));
}

TEST_F(ConsoleLink, AcksLeftOnTheLineAreNotAnswersToTheNextDownload) {
    // Four ACKs arrive just before the header of a download to a console that answers
    // nothing: they are purged (or taken before the header), never counted for it.
    downloads.silent = true;
    answerDownloads();
    peer.sendAt(2950, {0x06, 0x06, 0x06, 0x06});
    const std::string content = std::string(2044, 's') + "****";
    ASSERT_EQ(console->ConsoleDownLoad(makeFile("s.apr", content).c_str(), 0, 1), 1);
    ASSERT_TRUE(notices.waitFor({1, 3}));
    ASSERT_TRUE(waitServed());
    const auto w = writes();
    ASSERT_EQ(w.size(), 10u);  // the header and block 1, five times: no further block
    for (std::size_t i = 0; i < w.size(); i += 2) {
        EXPECT_EQ(w[i], kHeader1) << i;
        EXPECT_EQ(w[i + 1].size(), 513u) << i;
    }
    for (const auto& n : notices.notices()) EXPECT_NE(n.first, 2048u) << "progress reported: " << n.second;
    EXPECT_GE(peer.purges(), 1);
    EXPECT_EQ(peer.pendingInput(), 0u);
}

TEST_F(ConsoleLink, ConsoleFallingSilentMidwayGetsTheLastBlockAgain) {
    answerDownloads();
    peer.setResponder([this](const Bytes& written) {
        if (downloads.blocks.size() == 1 && !DownloadConsole::isHeader(written)) return Bytes{};
        return downloads.answer(written);
    });
    const std::string content = std::string(600, 'm') + "****";
    ASSERT_EQ(console->ConsoleDownLoad(makeFile("d.apr", content).c_str(), 0, 4), 1);
    ASSERT_TRUE(notices.waitFor({1, 3}));
    ASSERT_TRUE(waitServed());
    const auto w = writes();
    ASSERT_EQ(w.size(), 7u);  // header, block 1, block 2 and its four resends
    for (std::size_t i = 3; i < 7; ++i) EXPECT_EQ(w[i], w[2]) << i;
    EXPECT_EQ(w[2].size(), 93u);
}

TEST_F(ConsoleLink, FileWithoutMarkerEndsAtItsEnd) {
    answerDownloads();
    const std::string content(700, 'q');
    ASSERT_EQ(console->ConsoleDownLoad(makeFile("e.apr", content).c_str(), 0, 5), 1);
    ASSERT_TRUE(notices.waitFor({700, 1536}));  // header and both blocks acknowledged
    ASSERT_TRUE(waitServed());
    const auto w = writes();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[2].size(), 189u);
    EXPECT_EQ(downloads.fileData(), content);
    for (const auto& n : notices.notices()) EXPECT_NE(n, (NoticeCollector::Notice{1, 3}));
}

TEST_F(ConsoleLink, UnreadableOrEmptyFileEndsTheRequestWithoutTraffic) {
    answerDownloads();
    ASSERT_EQ(console->ConsoleDownLoad((host.dir() / "missing.apr").string().c_str(), 0, 1), 1);
    ASSERT_TRUE(notices.waitFor({1, 3}));
    ASSERT_TRUE(waitServed());
    ASSERT_EQ(console->ConsoleDownLoad(makeFile("empty.apr", "").c_str(), 0, 1), 1);
    ASSERT_TRUE(waitServed());
    ASSERT_TRUE(waitUntil([this] { return notices.notices().size() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(notices.notices(), (std::vector<NoticeCollector::Notice>{{1, 3}, {1, 3}}));
    EXPECT_TRUE(peer.written().empty());
    EXPECT_NE(traceText().find("missing.apr"), std::string::npos);
    EXPECT_NE(traceText().find("empty.apr"), std::string::npos);
}

TEST_F(ConsoleLink, LargeFileArrivesWhole) {
    answerDownloads();
    std::string content;
    content.reserve(10 * 1024 * 1024 + 4);
    std::uint32_t x = 12345;
    while (content.size() < 10u * 1024 * 1024) {
        x = x * 1103515245u + 12345u;
        const char c = static_cast<char>((x >> 16) & 0xFF);
        content.push_back(c == '*' ? '+' : c);
    }
    content += "****";
    const int length = static_cast<int>(content.size());
    ASSERT_EQ(console->ConsoleDownLoad(makeFile("big.apr", content).c_str(), 0, 1), 1);
    ASSERT_TRUE(notices.waitFor({static_cast<std::uintptr_t>(length), length}, std::chrono::seconds(240)));
    ASSERT_TRUE(waitServed());
    EXPECT_EQ(downloads.blocks.size(), 20481u);
    EXPECT_TRUE(downloads.fileData() == content);
}

TEST_F(ConsoleLink, ParameterFrameOfOperation9) {
    ASSERT_EQ(console->ConsoleDownLoad("", 3, 9), 1);
    ASSERT_TRUE(waitServed());
    EXPECT_EQ(writes(), (std::vector<Bytes>{{0xFF, 0x0B, 0xFF, 0x0B, 0x03, 0xFF, 0x08, 0xFF, 0x08, 0x11, 0, 0, 0}}));
    EXPECT_EQ(console->transferLength(), 512);
}

TEST_F(ConsoleLink, RequestsStoredDuringATransferAreServedAfterIt) {
    answerDownloads();
    const std::string first = std::string(2048, 'f') + "****";
    ASSERT_EQ(console->ConsoleDownLoad(makeFile("f1.apr", first).c_str(), 0, 1), 1);
    ASSERT_TRUE(waitUntil([this] { return peer.written().size() >= 2; }, std::chrono::seconds(10)));
    // Operation 6 waits for the pending download; then a command frame follows it.
    ASSERT_EQ(console->ConsoleDownLoad(makeFile("f2.apr", "WXYZ****").c_str(), 0, 6), 1);
    EXPECT_EQ(writes().size(), 6u);  // the first download had ended
    ASSERT_TRUE(waitUntil([this] { return peer.written().size() >= 8; }, std::chrono::seconds(10)));
    ASSERT_EQ(console->ConsoleDownLoad("", 7, 10), 1);
    ASSERT_TRUE(waitServed());
    const auto w = writes();
    ASSERT_EQ(w.size(), 6u + 2u + 1u);
    EXPECT_EQ(w[6], (Bytes{0xFF, 0x06, 0xFF, 0x06}));
    EXPECT_EQ(w[7], (Bytes{'W', 'X', 'Y', 'Z', 0xFF, 0x08, 0xFF, 0x08, 0x70}));
    EXPECT_EQ(w[8].size(), 13u);
    EXPECT_EQ(w[8][1], 0x0C);
}

TEST_F(ConsoleLink, ControlBytesOfTheConsole) {
    // 0x01 is reported at any time; 0x05 only during an upload request; 0x04 reports the
    // transfer length twice.
    ASSERT_EQ(console->ConsoleDownLoad("", 1, 9), 1);
    ASSERT_TRUE(waitServed());
    peer.send({0x05, 0x01, 0x04});
    ASSERT_TRUE(notices.waitFor({512, 512}));
    EXPECT_EQ(notices.notices(), (std::vector<NoticeCollector::Notice>{{1, 2}, {512, 512}}));
}

TEST_F(ConsoleLink, TerminateEndsBothThreadsDuringATransfer) {
    downloads.silent = true;
    answerDownloads();
    ASSERT_EQ(console->ConsoleDownLoad(makeFile("g.apr", "ABCD****").c_str(), 0, 1), 1);
    ASSERT_TRUE(waitUntil([this] { return peer.written().size() >= 3; }, std::chrono::seconds(10)));
    const auto started = std::chrono::steady_clock::now();
    console->Terminate();
    console = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(CMyProtocl::thread.load(), 0);
    const auto count = peer.written().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(peer.written().size(), count);
}

}  // namespace
}  // namespace kestro::test
