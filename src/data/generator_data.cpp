/*
 * Finds packet layouts by number, turns error codes into error-table indexes and sets the values a
 * new GeneratorData starts with; packet() joins the layout lookup to the settings image.
 */
#include "data/generator_data.h"

#include <cstring>

namespace kestro {

const DataPacketLayout* dataPacketLayout(int number) {
    if (number < 1 || number > kPacketCount) return nullptr;
    return &kDataPackets[number - 1];
}

// Three code ranges map to table indexes, for example error 220 to 99; a code in no range gives
// 255.
std::uint8_t errIndexFromCode(int errCode) {
    if (errCode >= 1 && errCode <= 98) return static_cast<std::uint8_t>(errCode - 1);
    if (errCode >= 100 && errCode <= 105) return static_cast<std::uint8_t>(errCode - 27);
    if (errCode >= 200 && errCode <= 232) return static_cast<std::uint8_t>(errCode - 121);
    return 255;
}

GeneratorData::GeneratorData() {
    bDemo = 0;
    fluoABS = 0;
    std::memset(SettingsImage + image::kFunctionConfig, 0, 10);
}

std::uint8_t* GeneratorData::packet(int number) {
    const DataPacketLayout* layout = dataPacketLayout(number);
    return layout ? SettingsImage + layout->position : nullptr;
}

}  // namespace kestro
