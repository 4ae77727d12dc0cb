// The capture reader over any file: it reads or refuses with a reason, never reads past
// the input, and what it yields holds together: every packet names a described
// interface, the units never hold more bytes than the packets they came from, and a capture
// it read is read again the same from the writer's blocks of its packets.
//
// Input: the file's bytes.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "capture/capture.h"
#include "capture/capture_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestro::capture;
    Capture c;
    std::string error;
    if (!readCapture({data, size}, c, error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    std::size_t packetBytes = 0, unitBytes = 0;
    for (const CapturedPacket& p : c.packets) {
        if (p.interfaceId >= c.interfaces.size()) std::abort();
        if (p.direction != Direction::Inbound && p.direction != Direction::Outbound) std::abort();
        packetBytes += p.bytes.size();
    }
    for (const CapturedUnit& u : c.units) unitBytes += u.bytes.size();
    if (unitBytes > packetBytes) std::abort();

    // Written again with the writer's blocks (one section, the same interfaces), it reads
    // back to the same packets.
    std::vector<std::uint8_t> again;
    pcapng::sectionHeader(again);
    for (const CaptureInterface& i : c.interfaces) pcapng::interfaceDescription(again, i.linkType, i.name);
    for (const CapturedPacket& p : c.packets)
        pcapng::enhancedPacket(again, p.interfaceId, p.timeUs, p.direction, p.bytes);
    Capture back;
    if (!readCapture(again, back, error)) std::abort();
    if (back.packets.size() != c.packets.size()) std::abort();
    for (std::size_t i = 0; i < c.packets.size(); ++i)
        if (back.packets[i].bytes != c.packets[i].bytes || back.packets[i].timeUs != c.packets[i].timeUs) std::abort();
    return 0;
}
