#pragma once
// GeneratorData: the library's picture of the generator. Live values (as the
// generator's messages carry them) and the settings image holding the 25 data packets.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "protocol/data_bags.h"

namespace kestro {

// A live value shared between the host's threads and the link's threads. Each is read
// and written whole; no consistency across several values is promised.
using LiveInt = std::atomic<std::int32_t>;
using LiveByte = std::atomic<std::uint8_t>;

inline constexpr std::size_t kSettingsImageSize = protocol::kImageSize;
inline constexpr int kPacketCount = protocol::kPacketCount;

// A packet's place in the settings image (from the data-bag table).
struct DataPacketLayout {
    int number;            // 1..25
    std::size_t position;  // first byte in the settings image
    std::size_t length;
    const char* name;  // as used in export messages
};

// The 25 packets in number order (index 0 is packet 1).
inline constexpr std::array<DataPacketLayout, kPacketCount> kDataPackets = [] {
    std::array<DataPacketLayout, kPacketCount> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const protocol::DataBag& row = protocol::kDataBags[i];
        out[i] = {row.packet, row.position, row.length, row.name.data()};
    }
    return out;
}();
// Layout of packet number (1..25), or nullptr.
const DataPacketLayout* dataPacketLayout(int number);

// Image positions that other code needs by name.
namespace image {
constexpr std::size_t packetAt(protocol::Packet packet) { return protocol::dataBagOfPacket(packet)->position; }
inline constexpr std::size_t kGeneratorLimits = packetAt(protocol::GeneratorLimits);
inline constexpr std::size_t kTechniqueRecord = 4;  // 20 bytes, not a packet
inline constexpr std::size_t kStatistics = packetAt(protocol::Statistics);
inline constexpr std::size_t kErrorLog = packetAt(protocol::ErrorLog);
inline constexpr std::size_t kTubeSelect = packetAt(protocol::TubeSelect);
inline constexpr std::size_t kAuxiliarySetup = packetAt(protocol::AuxiliarySetup);
inline constexpr std::size_t kGeneratorTime = packetAt(protocol::GeneratorTime);
inline constexpr std::size_t kCableTank = packetAt(protocol::CableTank);
inline constexpr std::size_t kGeneratorInfo = packetAt(protocol::GeneratorInfo);
inline constexpr std::size_t kCompatibleInfo = packetAt(protocol::CompatibleInfo);
inline constexpr std::size_t kFunctionConfig = packetAt(protocol::FunctionConfig);
inline constexpr std::size_t kAecChannelFilm = packetAt(protocol::AecChannelFilm);
inline constexpr std::size_t kAuxiliaryIO = packetAt(protocol::AuxiliaryIO);
inline constexpr std::size_t kFluoSetup = packetAt(protocol::FluoSetup);
inline constexpr std::size_t kAecSetup = packetAt(protocol::AecSetup);
inline constexpr std::size_t kAecRlf = packetAt(protocol::AecRlf);
inline constexpr std::size_t kAecDensity = packetAt(protocol::AecDensity);
inline constexpr std::size_t kAbsCurve = packetAt(protocol::AbsCurve);
inline constexpr std::size_t kAbsKvBreak = packetAt(protocol::AbsKvBreak);
inline constexpr std::size_t kTubeKwLimit = packetAt(protocol::TubeKwLimit);
inline constexpr std::size_t kTubeCalibration = packetAt(protocol::TubeCalibration);
inline constexpr std::size_t kDynamicFilament = packetAt(protocol::DynamicFilament);
inline constexpr std::size_t kVersion = packetAt(protocol::Version);
inline constexpr std::size_t kLoadCalibCurve = packetAt(protocol::LoadCalibCurve);
inline constexpr std::size_t kLoadCalibBreak = packetAt(protocol::LoadCalibBreak);
inline constexpr std::size_t kKwMsTable = packetAt(protocol::KwMsTable);
// The technique record lies between the limits and the statistics, in no packet.
static_assert(kTechniqueRecord == kGeneratorLimits + 4 && kTechniqueRecord + 20 <= kStatistics);
}  // namespace image

// Error-log record byte 22: index into the error-message table derived from the code.
std::uint8_t errIndexFromCode(int errCode);

class GeneratorData {
public:
    GeneratorData();
    virtual ~GeneratorData() = default;
    GeneratorData(const GeneratorData&) = delete;
    GeneratorData& operator=(const GeneratorData&) = delete;

    // Pointer to the first byte of packet number (1..25) in the settings image, or
    // nullptr for any other number.
    std::uint8_t* packet(int number);

    // Live state, in declaration order.
    LiveByte fluoPrepState{0};
    LiveInt genErrorCode{0};
    LiveInt genWarningCode{0};
    LiveInt radExposureState{0};
    LiveInt radPrepState{0};
    LiveInt fluoIntTimer{0};
    LiveInt fluoAccTimer{0};
    LiveInt fluoMode{0};
    LiveInt fluoExposureState{0};
    LiveInt fluoABS{0};
    LiveInt fluoDose{0};
    LiveInt fluoTimerResetState{0};
    LiveInt fluoMag{0};
    LiveInt fluoDoseRate{0};
    LiveInt calibMode{0};
    LiveInt calibTube{0};
    LiveInt calibMA{0};
    LiveInt calibFilament{0};
    LiveInt radKV{0};
    LiveInt radMA{0};
    LiveInt radMS{0};
    LiveInt radMAS{0};
    LiveInt aecDensity{0};
    LiveInt radPPS{0};
    LiveInt radPulseTime{0};
    LiveInt aecExposureTime{0};
    LiveInt serialExposureCount{0};
    LiveInt fluoFPP{0};
    LiveInt fluoKV{0};
    LiveInt fluoMA{0};
    LiveInt fluoPPS{0};
    LiveInt radTechnique{0};
    LiveInt receptor{0};
    LiveInt buState{0};
    LiveInt bTomo{0};
    LiveInt aecField{0};
    LiveInt aecFilm{0};
    LiveInt focus{0};
    LiveInt trState{0};
    LiveInt genKW{0};
    LiveInt genConfig{0};
    LiveInt housingHeat{0};
    LiveInt programMode{0};
    LiveInt currentTube{0};
    LiveInt postMAS{0};
    LiveInt postTime{0};
    LiveInt anodeHeat{0};
    LiveInt anodeHeatOver{0};
    LiveInt bDemo{0};
    LiveInt aecPWP{0};
    LiveInt aecDDC{0};
    LiveInt absKV{0};
    LiveInt cpuVersion{0};
    LiveInt testMode{0};
    LiveInt lccValue{0};
    LiveInt multiTechnique{0};
    LiveInt bag99Status{0};
    LiveInt fluoMode2Flag{0};
    // The first status byte: cleared by a successful technique change, set to 1 by
    // start-up.
    LiveByte statusByte0{0};

    // The settings image with the 25 data packets at fixed positions.
    std::uint8_t SettingsImage[kSettingsImageSize] = {};
};

// Fills the live state and the settings image with the demonstration picture.
void loadDemoPicture(GeneratorData& data);

}  // namespace kestro
