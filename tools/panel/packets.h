#pragma once
// The 25 data packets: names, lengths and the decoding the panel shows.

#include <functional>
#include <string>

#include "json.h"

namespace kestro::cli {

struct PanelPacket {
    const char* name;
    int length;             // bytes in the settings image
    const char* parameter;  // what the refresh parameter selects
};

// Packet 1..25, else null.
const PanelPacket* panelPacket(int number);
// [{number, name, length, parameter}, ...]
Json packetList();
// The fields of packet `number` whose meaning is known: [{name, value}, ...].
Json decodePacket(int number, const unsigned char* bytes, const std::function<std::string(int)>& errorText);

}  // namespace kestro::cli
