#pragma once
// The link's vocabulary: command kinds and generator states, each named once.
//
// A command kind names a command and the generator message that answers it; it is also
// the index of that message's reply flag (the link's exchange(), 300 entries).
// The parser raises the flag of a kind when the generator's item of that kind arrives;
// a sender waits for the flag of the kind it sent. The data bags' numbers (58..124)
// are kinds as well; they live with the data bags (protocol/data_bags.h).
//
// A generator state is the number the generator reports with "ST" and the library
// sets when it answers the generator's prepare, exposure and fluoroscopy items; the
// state decides which kinds may be sent (CCommProtocol::kindAllowed).
//
// Both are plain enumerations: the link's members and the exported link operations
// carry them as int, as the generator's numbering does.

namespace kestro {

namespace kind {

enum CommandKind : int {
    // Radiography values (also the unrestricted command and the calibration read-back).
    RadKV = 0,   // KV
    RadMA = 1,   // MA
    RadMS = 2,   // MS
    RadMAS = 3,  // MX
    // The generator's error and error-log items.
    Error = 4,            // ER
    ErrorLog = 5,         // EL
    Status = 7,           // ST
    Re = 8,               // RE (flag only)
    Receptor = 9,         // WS, WSA
    Bu = 10,              // BU
    Tomo = 11,            // TO
    Focus = 12,           // FO
    Technique = 13,       // ET
    RadPrepare = 14,      // PR: the hand switch's first stage
    RadExposure = 15,     // XR
    AecField = 16,        // FI
    AecFilm = 17,         // FS
    AecDensity = 18,      // FN
    PostMAS = 19,         // AP
    PostTime = 20,        // AT
    AnodeHeat = 21,       // HE
    AnodeHeatOver = 22,   // HO
    CalibMode = 23,       // CA
    CalibTube = 24,       // TB
    CalibMA = 25,         // MC
    CalibFilament = 26,   // FC
    GenKW = 27,           // KW
    TrState = 28,         // TR
    GenConfig = 29,       // GC
    HousingHeat = 30,     // HH
    ProgramMode = 31,     // GM
    FluoKV = 32,          // FLK
    FluoMA = 33,          // FLM
    FluoIntTimer = 34,    // FLI
    FluoAccTimer = 35,    // FLT
    FluoPPS = 36,         // FLS
    FluoMode = 37,        // FLF
    FluoPrepare = 38,     // FLP
    FluoExposure = 39,    // FLX
    FluoABS = 40,         // FLA
    FluoMag = 41,         // FLZ
    FluoTimerReset = 42,  // FLR
    FluoDose = 43,        // FLD
    CurrentTube = 44,     // TU
    // The multi-commands: refresh groups of values at once, or send the parameter block.
    RefreshRad = 53,      // RR
    RefreshSystem = 54,   // RS
    RefreshFluo = 55,     // RF
    ParameterBlock = 57,  // "SA WS1 FO0 ..." (61 characters)
    AecPWP = 106,
    AecDDC = 107,
    AbsKV = 108,                // SPABS
    CpuVersion = 111,           // VE
    RadPPS = 114,               // RPS
    RadPulseTime = 115,         // RPT
    Hma = 200,                  // HMA (flag only)
    FluoFPP = 203,              // FPP
    AecExposureTime = 204,      // AET
    SerialExposureCount = 205,  // SEC
    Lcc = 206,                  // LCC
    FluoDoseRate = 207,         // FDR
};

// Number of reply flags: every kind lies below it.
inline constexpr int kCount = 300;

}  // namespace kind

namespace state {

enum GeneratorState : int {
    Unknown = 0,    // nothing reported yet
    Started = 1,    // set by the start-up sequence
    Standby = 2,    // after PR0 and FLP0, and when the connection is found lost
    Preparing = 3,  // PR1 answered
    Exposing = 4,   // XR1 answered
    // "ST" reports these for a running fluoroscopy; the parser keeps them as Fluoroscopy.
    FluoroscopyReported5 = 5,
    FluoroscopyReported6 = 6,
    FluoroscopyReported7 = 7,
    Unrestricted = 8,      // every kind may be sent
    Reported9 = 9,         // reported by "ST" only; a facade phase of its own
    ReadyToExpose = 10,    // PR2 answered
    ExposureEnded = 11,    // XR0 answered, or XR2 received
    FluoroscopyOff = 12,   // FLX0 answered
    FluoroPreparing = 13,  // FLP1 answered
    Fluoroscopy = 14,      // FLX1 answered
    FluoroChanging = 15,   // a mode or ABS change during fluoroscopy is being sent
};

}  // namespace state

}  // namespace kestro
