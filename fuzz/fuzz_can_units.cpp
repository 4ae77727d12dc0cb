// The CAN link's units over any sequence of CAN frames, in ASCII and in data-bag mode:
// the frames are fed to the parser directly, as the link's frame reader feeds them.
//
// Input: one mode byte (bit 0: data-bag mode), then frames of ten bytes each: an
// identifier selector (below 0xE0 the link's receive identifier 8, else an identifier
// 0..31, which the adapter drops unless it is 8), a length (taken modulo 9; bytes past it
// are 0, as the backends deliver them) and eight data bytes. A short tail is ignored.
// Frames the adapter would drop are not fed; each stands for 60 ms of bus time instead,
// so that two in a row abandon a unit in progress.
//
// Properties: a unit ends only at a frame's end or inside a frame (never needs bytes
// past it), a message never takes more than its budget of further frames, and after any
// sequence a message in a fresh frame is read as sent (the parser is still usable).

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "link/unit_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestro;
    if (size == 0) return 0;
    constexpr int kBudget = 60;
    UnitParser parser(100);
    FrameUnits units(parser, kBudget);
    const bool dataBagMode = (data[0] & 1) != 0;
    Clock::TimePoint now{};
    int framesInUnit = 0;
    for (std::size_t at = 1; at + 10 <= size; at += 10) {
        const std::uint8_t* p = data + at;
        const std::uint32_t id = p[0] < 0xE0 ? 8u : p[0] & 0x1Fu;
        if (id != 8) {
            now += std::chrono::milliseconds(60);
            if (!parser.expire(now).empty()) framesInUnit = 0;
            continue;
        }
        std::array<std::uint8_t, 8> frame{};
        std::memcpy(frame.data(), p + 2, p[1] % 9);
        if (!units.inUnit()) {
            parser.setDataBagMode(dataBagMode);
            framesInUnit = 0;
        }
        ++framesInUnit;
        const UnitEvents events = units.feedFrame(frame, now);
        if (events.endsUnit()) {
            const UnitEvent& last = *(events.end() - 1);
            if (last.kind == UnitKind::FrameBudgetSpent && framesInUnit != kBudget + 1) std::abort();
            if (last.kind == UnitKind::Message && last.length > UnitParser::kBufferSize) std::abort();
            framesInUnit = 0;
        } else if (!units.inUnit()) {
            std::abort();  // the frame was taken, yet no unit ended and none goes on
        }
    }

    // A kV reply in one fresh frame, in ASCII mode: read as sent whatever came before.
    now += std::chrono::seconds(1);
    parser.expire(now);
    parser.setDataBagMode(false);
    const std::array<std::uint8_t, 8> probe{'K', 'V', '1', '2', '3', 0x03, 0x3A, 0x00};
    const UnitEvents events = units.feedFrame(probe, now);
    if (events.size() != 1 || events.begin()->kind != UnitKind::Message || events.begin()->length != 6) std::abort();
    if (std::memcmp(parser.unitBytes().data(), probe.data(), 6) != 0) std::abort();
    return 0;
}
