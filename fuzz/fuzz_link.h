#pragma once
// A link over an in-memory byte source (an empty queue reads as a closed port, writes
// are dropped), and the parser targets' driver: the input is handed to the link's parser
// directly, as the reader would hand it over.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <span>
#include <vector>

#include "link/unit_parser.h"

#include "link/comm_protocol.h"

namespace kestro::fuzz {

class MemoryTransport : public ByteTransport {
public:
    void load(const std::uint8_t* data, std::size_t size) {
        m_input.assign(data, data + size);
        m_next = 0;
    }
    std::size_t queued() const { return m_input.size() - m_next; }

    bool isOpen() const override { return queued() > 0; }
    int write(const std::uint8_t*, int count) override { return count; }
    int bytesInQueue() override { return static_cast<int>(queued()); }
    int read(std::uint8_t* buffer, int count) override {
        const std::size_t n = std::min(queued(), static_cast<std::size_t>(count < 0 ? 0 : count));
        std::copy_n(m_input.data() + m_next, n, buffer);
        m_next += n;
        return static_cast<int>(n);
    }
    bool waitForInput(int) override { return queued() > 0; }
    void cancelWait() override {}

private:
    std::vector<std::uint8_t> m_input;
    std::size_t m_next = 0;
};

class FuzzLink : public CCommProtocol {
public:
    explicit FuzzLink(ByteTransport* transport) { finishConstruction(transport, &run); }
    ~FuzzLink() override { beginDestruction(); }

    std::atomic<int> run{0};

    int InitComm() override { return 0; }
    int InitComm(UINT, UINT, UINT, UINT, UINT, UINT) override { return 0; }
    int CloseComm() override { return 0; }
    int InitGen() override { return 0; }
    int ResetGen() override { return 0; }
    int SendCpuUnrestrictedCommand(char*, int) override { return 0; }
    int SendApplyAPRCommand(APRDataInfo&) override { return 0; }
    int ApplyAPRDirectly(APRSourceData&) override { return 0; }
    void AfterSelectReceptor() override {}
    int GetCpuCommandData_B(char*, int, int) override { return 0; }
    int GetCpuMultiCommandData(int) override { return 0; }
    int GetCpuCommandData(char*, int, int) override { return 0; }
    int ProcessCpuDataBag(unsigned char*, int, int, int) override { return 0; }
    void UpdateDataBag(int, int) override {}
    unsigned char GetByteFromInt(int value, int digit) override { return byteFromInt(value, digit); }
    void PostErrorMessage(bool, int) override {}
    int resumeWriteThread() override { return 0; }
    int resumeReadThread() override { return 0; }
    int SuspendWorkThread() override { return 0; }
    void TerminateThreads() override {}
};

// The host directory of every target: a path under a regular file, where nothing can be
// created, not even by root. The link finds no settings there and its trace file cannot
// be opened, so no trace line reaches a disk (a directory that merely does not exist
// would be created by the trace and filled with every line the fuzzer makes).
inline void useUnwritableHostDirectory() { ::setenv("KESTRO_HOST_DIR", "/dev/null/kestro-fuzz-host", 1); }

// One link for the whole run.
inline FuzzLink& link(MemoryTransport& transport) {
    static FuzzLink* instance = [&] {
        useUnwritableHostDirectory();
        return new FuzzLink(&transport);
    }();
    return *instance;
}

// Hands the input to the link as one burst, then lets the silence limit pass, so that a
// unit left unfinished is abandoned before the next input; the link applies every unit.
// Checked on the way: the parser on its own makes the same events from the input fed
// whole and fed byte by byte, and every feed takes at least one byte.
inline void parseAll(const std::uint8_t* data, std::size_t size, bool dataBagMode) {
    static MemoryTransport transport;  // the link's writes (the echo of "CA2") go nowhere
    static Clock::TimePoint now{};
    FuzzLink& l = link(transport);
    l.exchange().setDataBagMode(dataBagMode);
    now += std::chrono::hours(1);
    const std::span<const std::uint8_t> bytes(data, size);
    l.receiveBytes(bytes, now);
    l.receiveBytes({}, now + std::chrono::seconds(1));

    UnitParser whole;
    UnitParser single;
    whole.setDataBagMode(dataBagMode);
    single.setDataBagMode(dataBagMode);
    const std::vector<UnitEvent> expected = whole.feedAll(bytes, now);
    std::vector<UnitEvent> got;
    for (std::size_t k = 0; k < size; ++k) {
        const UnitParser::Fed fed = single.feed(bytes.subspan(k, 1), now);
        if (fed.used != 1) std::abort();
        got.insert(got.end(), fed.events.begin(), fed.events.end());
    }
    if (got != expected || whole.inUnit() != single.inUnit()) std::abort();
    if (whole.unitBytes().size() > UnitParser::kBufferSize) std::abort();
}

}  // namespace kestro::fuzz
