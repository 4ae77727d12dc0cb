// Import and export of whole generator data sets.

#include "data/import_export.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "data/model_data.h"
#include "data/tube_files.h"
#include "link/comm_protocol.h"
#include "protocol/data_bags.h"
#include "platform/platform.h"

namespace kestro {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Section names as the trace lines show them ("Generator Time ").
std::string sectionName(int packet) { return protocol::sectionName(*protocol::dataBagOfPacket(packet)); }

using namespace protocol;  // the packet numbers

// A whole packet's length, for the sections whose records are whole packets.
constexpr std::size_t packetLength(Packet packet) { return dataBagOfPacket(packet)->length; }

// File offsets in a generator data file: the compatibility block starts here, below the end mark,
// and kMaxCompatibilityGroups stops its 6-byte head plus eight flag bytes per group from reaching
// the end mark.
constexpr std::size_t kCompatibilityPos = 279000;
// The four power/time rows lie back to back from here, each 73 bytes: a 0x01 byte, then 36
// two-byte values, high byte first (1 + 36 × 2 = 73), so the rows end at 240305.
constexpr std::size_t kPowerTablePos = 240013;
constexpr std::size_t kPowerRowSize = 73;
constexpr int kPowerRowValues = 36;
// Every export ends with the end mark and checkFile requires it; the compatibility mark opens the
// block that fileFlags reads back.
constexpr std::uint8_t kEndMark[4] = {0xFF, 0x01, 0xFF, 0x01};
constexpr std::uint8_t kCompatibilityMark[4] = {0xCC, 0x01, 0xBB, 0x01};
// Flag bytes that fit between the compatibility block and the end mark.
constexpr int kMaxCompatibilityGroups = static_cast<int>((kGenDataEndMarkPos - kCompatibilityPos - 6) / 8);

// Milliseconds waited on the run's clock after each record is refreshed from or written to the
// generator; the Section builders below pick the value for each section.
constexpr int kRecordWaitMs = 800;
constexpr int kLongRecordWaitMs = 1000;  // Tube KW Limit and Tube Calibration
constexpr int kShortRecordWaitMs = 500;  // Cable Tank and Generator Information
constexpr int kAfterRecordMs = 100;      // after each long record, and after each tube
constexpr int kTubeRecordWaitMs = 100;
constexpr int kPowerRowImportWaitMs = 300;

// One packet transfer: param is the selector passed with the packet number to refreshModelData or
// utilityModelData1, and length bytes move between filePos in the file and packetOffset within the
// packet in the settings image.
struct Record {
    int packet;
    int param;
    std::size_t filePos;
    std::size_t packetOffset;  // first packet byte of the record
    std::size_t length;
    int waitMs;
    int afterMs;  // after the record is written to the file / applied
};

// Only TubeRecords skip the File and go through the link's tube backup and restore; PowerTable,
// Compatibility and EndMark records are built in memory on export, and no import plan holds the
// last two.
enum class SectionKind { TubeRecords, Packets, PowerTable, Compatibility, EndMark };

// namePacket gives the section's trace and progress name; the end mark does not use it.
struct Section {
    SectionKind kind;
    int namePacket;
    std::vector<Record> records;
    bool aecMerge = false;  // AEC calibration import: only bytes 4..6 of each record
};

// Which optional sections take part.
struct Features {
    // The defaults describe a one-tube generator with no optional section; exportData and
    // importFeatures set them from the compatibility flags.
    int tubes = 1;
    bool dynamicFilament = false;
    bool functionConfig = false;
    bool aecChannelFilm = false;
    bool dapCurve = false;
};

// An empty Packets section named after the packet; the other builders add its records.
Section packets(int packet) { return Section{SectionKind::Packets, packet, {}}; }

// Tube t (1-based) is the selector and owns the file slice from kTubeRecordSize × (t − 1); its
// data travels through the tube backup file, so exportTubes and importTubes use neither filePos
// nor length.
Section tubeRecords(int tubes) {
    Section s{SectionKind::TubeRecords, TubeSelect, {}};
    for (int tube = 1; tube <= tubes; ++tube)
        s.records.push_back({TubeSelect, tube, kTubeRecordSize * static_cast<std::size_t>(tube - 1), 0, kTubeRecordSize,
                             kTubeRecordWaitMs, 0});
    return s;
}

// One record at the given file position, taken from the first byte of the packet.
Section single(int packet, std::size_t pos, std::size_t length, int waitMs, int param = 0) {
    Section s = packets(packet);
    s.records.push_back({packet, param, pos, 0, length, waitMs, 0});
    return s;
}

// Selectors first..last, with their records back to back in the file: the six 29-byte Auxiliary IO
// records start at 60000, 60029 and so on to 60145, and end before Function Config at 60500.
Section perSelector(int packet, std::size_t pos, std::size_t length, int first, int last) {
    Section s = packets(packet);
    for (int p = first; p <= last; ++p)
        s.records.push_back(
            {packet, p, pos + length * static_cast<std::size_t>(p - first), 0, length, kRecordWaitMs, 0});
    return s;
}

// Four 384-byte records per tube from 20100, taken from packet byte 2 so the two selector bytes
// stay out of the file; the selectors are 0..3 for the first tube and 10..13 for the second, and
// two tubes end at 23172.
Section dynamicFilament(int tubes) {
    Section s = packets(DynamicFilament);
    std::size_t pos = 20100;
    for (int t = 0; t < tubes; ++t)
        for (int k = 0; k < 4; ++k, pos += 384)
            s.records.push_back({DynamicFilament, 10 * t + k, pos, 2, 384, kRecordWaitMs, 0});
    return s;
}

// Twelve 20-byte records from 100000, channel by channel: the selector is 10 × film + channel, so
// film 4 on channel 2 is 42. They take the file place of the AEC RLF records.
Section aecChannelFilm() {
    Section s = packets(AecChannelFilm);
    std::size_t pos = 100000;
    for (int ch = 0; ch < 4; ++ch)
        for (int f : {1, 2, 4}) {
            s.records.push_back({AecChannelFilm, 10 * f + ch, pos, 2, 20, kRecordWaitMs, 0});
            pos += 20;
        }
    return s;
}

// Tube KW Limit and Tube Calibration: both tubes, a longer wait, 100 ms after each
// record and 100 ms more after each tube.
Section perTube(int packet, std::size_t pos, std::size_t length, int selectors) {
    // The selector is 256 × tube index + selector, so the second tube's fourth KW Limit record is
    // 259; the file records of both tubes follow one another.
    Section s = packets(packet);
    for (int t = 0; t < 2; ++t)
        for (int k = 0; k < selectors; ++k) {
            const int after = kAfterRecordMs + (k == selectors - 1 ? kAfterRecordMs : 0);
            s.records.push_back({packet, 256 * t + k, pos, 0, length, kLongRecordWaitMs, after});
            pos += length;
        }
    return s;
}

// On export each row comes from the function configuration text with no wait; on import the row is
// read into the KW_MS packet and written like any packet, followed by kPowerRowImportWaitMs.
Section powerTable(int waitMs) {
    Section s{SectionKind::PowerTable, KwMsTable, {}};
    for (int i = 0; i < 4; ++i)
        s.records.push_back(
            {KwMsTable, i, kPowerTablePos + kPowerRowSize * static_cast<std::size_t>(i), 0, kPowerRowSize, waitMs, 0});
    return s;
}

// Fixed file positions of the data sections; the DAP curve is a single record with selector 1.
Section genLimits() { return single(GeneratorLimits, 20000, packetLength(GeneratorLimits), kRecordWaitMs); }
Section auxSetup() { return perSelector(AuxiliarySetup, 40000, packetLength(AuxiliarySetup), 1, 6); }
Section auxIO() { return perSelector(AuxiliaryIO, 60000, 29, 1, 6); }
Section funcConfig() { return single(FunctionConfig, 60500, packetLength(FunctionConfig), kRecordWaitMs); }
Section aecSetup() { return perSelector(AecSetup, 80000, packetLength(AecSetup), 1, 4); }
Section aecAtRlfPosition(const Features& f) {
    return f.aecChannelFilm ? aecChannelFilm() : perSelector(AecRlf, 100000, packetLength(AecRlf), 1, 3);
}
Section aecDensity() { return single(AecDensity, 120000, packetLength(AecDensity), kRecordWaitMs); }
Section kwLimit() { return perTube(TubeKwLimit, 160000, packetLength(TubeKwLimit), 4); }
Section cableTank() { return single(CableTank, 180000, packetLength(CableTank), kShortRecordWaitMs); }
Section tubeCalibration() { return perTube(TubeCalibration, 200000, packetLength(TubeCalibration), 16); }
Section dapCurve() { return single(AbsCurve, 220108, packetLength(AbsCurve), kRecordWaitMs, 1); }

// The data sections of a whole data set, in file order, up to the power/time table.
void appendDataSections(std::vector<Section>& plan, const Features& f) {
    // Tube records come first: on export their tube backups create the temporary file that every
    // later section writes into.
    plan.push_back(tubeRecords(f.tubes));
    plan.push_back(genLimits());
    if (f.dynamicFilament) plan.push_back(dynamicFilament(f.tubes));
    plan.push_back(auxSetup());
    plan.push_back(auxIO());
    if (f.functionConfig) plan.push_back(funcConfig());
    plan.push_back(aecSetup());
    plan.push_back(aecAtRlfPosition(f));
    plan.push_back(aecDensity());
    plan.push_back(kwLimit());
    plan.push_back(cableTank());
    plan.push_back(tubeCalibration());
    if (f.dapCurve) plan.push_back(dapCurve());
}

// Export appends the power table, Generator Information, the compatibility block and the end mark;
// the compatibility record has length 0 because its bytes are built when it is written.
std::vector<Section> exportPlan(const Features& f) {
    std::vector<Section> plan;
    appendDataSections(plan, f);
    plan.push_back(powerTable(0));
    plan.push_back(single(GeneratorInfo, 260000, packetLength(GeneratorInfo), kShortRecordWaitMs));
    plan.push_back(
        Section{SectionKind::Compatibility, CompatibleInfo, {{CompatibleInfo, 0, kCompatibilityPos, 0, 0, 0, 0}}});
    plan.push_back(Section{SectionKind::EndMark, 0, {{0, 0, kGenDataEndMarkPos, 0, 4, 0, 0}}});
    return plan;
}

// Each import kind takes only its own sections, and an optional one only when both the generator
// and the file have the feature. No plan reads Generator Information, the compatibility block or
// the end mark. Other data leaves out dynamic filament, AEC RLF, tube calibration and the DAP
// curve. An unknown operation gives an empty plan.
std::vector<Section> importPlan(TransferOperation operation, const Features& f) {
    std::vector<Section> plan;
    switch (operation) {
        case TransferOperation::Import:
            appendDataSections(plan, f);
            plan.push_back(powerTable(kPowerRowImportWaitMs));
            break;
        case TransferOperation::ImportTubeCalibration:
            if (f.dynamicFilament) plan.push_back(dynamicFilament(f.tubes));
            plan.push_back(tubeCalibration());
            break;
        case TransferOperation::ImportDapCalibration:
            if (f.dapCurve) plan.push_back(dapCurve());
            break;
        case TransferOperation::ImportAecCalibration: {
            Section setup = aecSetup();
            setup.aecMerge = true;
            plan.push_back(setup);
            plan.push_back(aecAtRlfPosition(f));
            break;
        }
        case TransferOperation::ImportOtherData:
            plan.push_back(tubeRecords(f.tubes));
            plan.push_back(genLimits());
            plan.push_back(auxSetup());
            plan.push_back(auxIO());
            if (f.functionConfig) plan.push_back(funcConfig());
            plan.push_back(aecSetup());
            plan.push_back(aecDensity());
            plan.push_back(kwLimit());
            plan.push_back(cableTank());
            plan.push_back(powerTable(kPowerRowImportWaitMs));
            break;
        default: break;
    }
    return plan;
}

// Sections with a name (the end mark has none).
int sectionCount(const std::vector<Section>& plan) {
    // The section total given to beginProgress; setSection runs once per named section, so on
    // success sectionNumber ends equal to it.
    int n = 0;
    for (const Section& s : plan) n += s.kind == SectionKind::EndMark ? 0 : 1;
    return n;
}

// The record total given to beginProgress; recordDone runs once for each record that succeeds,
// tube records included.
int recordCount(const std::vector<Section>& plan) {
    int n = 0;
    for (const Section& s : plan) n += static_cast<int>(s.records.size());
    return n;
}

// "12, 34,x,56" -> 12 34 0 56: each piece as a decimal integer (leading blanks, a sign,
// digits up to the first other character; nothing gives 0). Missing values are 0.
Bytes powerRow(const std::string& text) {
    // Byte 0 is 0x01, and value i goes to byte 1+2i (high) and byte 2+2i (low). strtol gives 0 for
    // a piece with no digits, and the value is cut to 16 bits: -1 becomes FF FF and 300 becomes 01
    // 2C. The loop stops after 36 values or once start passes the end of the text; an empty text
    // gives a single 0, and every other value stays 0.
    Bytes row(kPowerRowSize, 0);
    row[0] = 0x01;
    std::size_t start = 0;
    for (int i = 0; i < kPowerRowValues && start <= text.size(); ++i) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string piece = text.substr(start, end - start);
        const long value = std::strtol(piece.c_str(), nullptr, 10);
        const auto v = static_cast<std::uint16_t>(static_cast<unsigned long>(value) & 0xFFFFu);
        row[1 + 2 * static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> 8);
        row[2 + 2 * static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xFF);
        start = end + 1;
    }
    return row;
}

// The generator's function configuration sets the group count, clamped to
// 0..kMaxCompatibilityGroups; a zero or negative count gives no groups.
int compatibilityGroups(const CFunctionConfig& config) {
    const int n = config.compTotal();
    if (n <= 0) return 0;
    return n > kMaxCompatibilityGroups ? kMaxCompatibilityGroups : n;
}

// The mark, a two-byte count of flag bytes (high byte first), then the flag bytes. Only the first
// is filled, with bit k from flag(k); the rest stay 0. Two groups give count 16, written 00 10, in
// a 22-byte block; zero groups give a 6-byte block with count 0.
Bytes compatibilityBlock(const CompatibilityRecord& record, int groups) {
    const std::size_t count = 8 * static_cast<std::size_t>(groups);
    Bytes block(6 + count, 0);
    for (std::size_t i = 0; i < 4; ++i) block[i] = kCompatibilityMark[i];
    block[4] = static_cast<std::uint8_t>(count >> 8);
    block[5] = static_cast<std::uint8_t>(count & 0xFF);
    if (count > 0)
        for (int k = 0; k < 8; ++k)
            if (record.flag(k)) block[6] = static_cast<std::uint8_t>(block[6] | (1u << k));
    return block;
}

// Owns one FILE* and closes it on destruction; when the open failed, every method fails without
// doing anything.
class File {
public:
    // Opened without waiting: a FIFO, a device or a directory is refused at once.
    File(const std::string& path, platform::FileAccess access, platform::FileOpenError* error = nullptr)
        : m_file(platform::openRegularFile(path, access, error)) {}
    ~File() { close(); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    explicit operator bool() const { return m_file != nullptr; }
    // A file already closed counts as success; a failing fclose records its errno only when no
    // write failed earlier, so writeError keeps the first failure.
    bool close() {
        if (!m_file) return true;
        const bool ok = std::fclose(m_file) == 0;
        if (!ok && m_error == 0) m_error = errno;
        m_file = nullptr;
        return ok;
    }
    // Positions pass through long for fseek; the errno of the first failure is kept for
    // writeError.
    bool writeAt(std::size_t pos, const std::uint8_t* bytes, std::size_t count) {
        // A seek writes out what is buffered: either can meet a full disk.
        const bool ok = m_file && std::fseek(m_file, static_cast<long>(pos), SEEK_SET) == 0 &&
                        std::fwrite(bytes, 1, count, m_file) == count;
        if (!ok && m_file && m_error == 0) m_error = errno;
        return ok;
    }
    // The system's reason for the first failed write (0: none failed).
    int writeError() const { return m_error; }
    // Succeeds only when all count bytes were read, so a file shorter than pos + count fails.
    bool readAt(std::size_t pos, std::uint8_t* bytes, std::size_t count) {
        return m_file && std::fseek(m_file, static_cast<long>(pos), SEEK_SET) == 0 &&
               std::fread(bytes, 1, count, m_file) == count;
    }
    // Leaves the position at the end of the file; -1 when the file is closed or the seek fails.
    long size() {
        if (!m_file || std::fseek(m_file, 0, SEEK_END) != 0) return -1;
        return std::ftell(m_file);
    }

private:
    std::FILE* m_file;
    int m_error = 0;
};

// The text for a recorded errno, or "unknown" when none was recorded.
std::string reasonOf(int error) { return error != 0 ? std::string(std::strerror(error)) : std::string("unknown"); }

// The temporary file an export is written to, beside the target.
std::string temporaryPath(const std::string& path) { return path + ".kestro-part"; }

}  // namespace

// The bit order of the compatibility flag byte; setFlag uses the same order, so compatibilityBlock
// and fileFlags round-trip. A number outside 0..7 reads as clear.
bool CompatibilityRecord::flag(int k) const {
    switch (k) {
        case 0: return OneMsEnable != 0;
        case 1: return secondTubeEnable != 0;
        case 2: return ABSDoseRate != 0;
        case 3: return FluoRadCurves != 0;
        case 4: return AECDataChannelRelated != 0;
        case 5: return DAPCalibrationUpdate != 0;
        case 6: return bFunctionConfigDetect != 0;
        case 7: return bDynamicFilCalib != 0;
        default: return false;
    }
}

// A number outside 0..7 changes nothing.
void CompatibilityRecord::setFlag(int k, bool on) {
    const std::int32_t v = on ? 1 : 0;
    switch (k) {
        case 0: OneMsEnable = v; break;
        case 1: secondTubeEnable = v; break;
        case 2: ABSDoseRate = v; break;
        case 3: FluoRadCurves = v; break;
        case 4: AECDataChannelRelated = v; break;
        case 5: DAPCalibrationUpdate = v; break;
        case 6: bFunctionConfigDetect = v; break;
        case 7: bDynamicFilCalib = v; break;
        default: break;
    }
}

// One export or import run: the link, the file, the clock and the progress.
class TransferRun {
public:
    // Each run lasts for one call of a CImportExportOpt entry point and waits on the owner's
    // clock.
    TransferRun(CImportExportOpt& owner, CCommProtocol& link, const std::string& path, TransferOperation operation)
        : m_owner(owner), m_link(link), m_path(path), m_operation(operation), m_clock(owner.clock()) {}

    // Runs on every return path of exportData and importData, failures included.
    ~TransferRun() {
        // Whatever happened, the current directory goes back to the home directory.
        platform::setCurrentDirectory(m_owner.homeDirectory());
    }

    int exportData();
    int importData();

private:
    // In demonstration mode the generator always counts as answering; otherwise the status request
    // "ST" must return nonzero.
    bool generatorAnswers() {
        if (m_link.m_pData->bDemo) return true;
        char command[] = "ST";
        return m_link.GetCpuCommandData(command, 2, kind::Status) != 0;
    }
    void trace(const std::string& text) { m_link.WriteTraceLine(text); }
    void wait(int ms) { m_clock.sleepMs(ms); }
    // The record's bytes in the settings image begin at the packet's first byte plus packetOffset,
    // so dynamic filament and AEC channel film records skip the packet's two selector bytes.
    std::uint8_t* packetBytes(const Record& r) { return m_link.m_pData->packet(r.packet) + r.packetOffset; }

    // Returns 0 so a caller can end with return fail(...); endProgress ignores any later call, so
    // the first failure's result stands.
    int fail(const std::string& line) {
        trace(line);
        m_owner.endProgress(0);
        return 0;
    }

    // Export.
    bool exportTubes(const Section& s, const std::string& file);
    bool exportSection(const Section& s, File& file);
    // Import.
    enum class Check { Ok, CannotOpen, TooShort, NoEndMark, NotRegular };
    Check checkFile();
    CompatibilityRecord fileFlags();
    bool importTubes(const Section& s);
    bool importSection(const Section& s, File& file);
    // The trace lines that open and close the import; false for an operation that is no
    // import.
    struct ImportLines {
        const char* begin;
        const char* success;
    };
    bool importLines(ImportLines& lines) const;
    // Traces why the file was refused and ends the progress: 0.
    int refuseImport(Check check);
    Features importFeatures();
    // false after a section failed (traced, the progress ended).
    bool importSections(const std::vector<Section>& plan);

    CImportExportOpt& m_owner;
    CCommProtocol& m_link;
    std::string m_path;
    TransferOperation m_operation;
    Clock& m_clock;
};

// Before each refresh the backup is armed with the temporary path, and the wait runs even after a
// failed refresh. A failure returns at once with the backup still armed, and exportData disarms
// it. After the last tube the path goes back to the run's path.
bool TransferRun::exportTubes(const Section& s, const std::string& file) {
    for (const Record& r : s.records) {
        // Each Tube Select refresh consumes the backup request: it is armed per tube.
        m_link.tubeBackup().setPath(file);
        m_link.tubeBackup().setBackupMode(1);
        const bool ok = refreshModelData(m_link, TubeSelect, r.param) != 0;
        wait(r.waitMs);
        if (!ok) return false;
        m_owner.recordDone();
    }
    // Disarmed as IO_SetBackupMode (0, path) leaves it.
    m_link.tubeBackup().setBackupMode(0);
    m_link.tubeBackup().setPath(m_path);
    wait(kTubeRecordWaitMs);
    return true;
}

// Packets are refreshed from the generator, waited for, then written from the settings image; the
// other kinds write bytes built here. exportData never sends TubeRecords here, and this switch
// refuses them.
bool TransferRun::exportSection(const Section& s, File& file) {
    for (const Record& r : s.records) {
        switch (s.kind) {
            case SectionKind::Packets:
                if (!refreshModelData(m_link, r.packet, r.param)) return false;
                wait(r.waitMs);
                if (!file.writeAt(r.filePos, packetBytes(r), r.length)) return false;
                wait(r.afterMs);
                break;
            case SectionKind::PowerTable: {
                const Bytes row = powerRow(m_link.m_FunctionConfig.kwMsTableRow(r.param));
                if (!file.writeAt(r.filePos, row.data(), row.size())) return false;
                break;
            }
            case SectionKind::Compatibility: {
                const Bytes block =
                    compatibilityBlock(m_owner.m_CompInfo, compatibilityGroups(m_link.m_FunctionConfig));
                if (!file.writeAt(r.filePos, block.data(), block.size())) return false;
                break;
            }
            case SectionKind::EndMark:
                if (!file.writeAt(r.filePos, kEndMark, sizeof kEndMark)) return false;
                break;
            case SectionKind::TubeRecords: return false;
        }
        m_owner.recordDone();
    }
    return true;
}

// Progress starts with no totals, so even a refused target shows a run that ended with 0. The
// packet-operation lock is taken once the path has been examined and held for the whole export.
int TransferRun::exportData() {
    // The file the data replaces: a symbolic link is followed (the file it points to
    // gets the new data, and the link stays); a directory or anything else that is not
    // a regular file is refused before any traffic.
    const std::string target = platform::resolveLinks(m_path);
    const platform::PathKind kind = platform::pathKind(target);
    std::lock_guard<std::recursive_mutex> operation(m_link.packetOperationLock());
    m_owner.beginProgress(m_operation, 0, 0);
    if (kind == platform::PathKind::Directory) return fail("Export target refused, it is a directory: " + m_path);
    if (kind == platform::PathKind::Other) return fail("Export target refused, it is not a regular file: " + m_path);
    if (!generatorAnswers()) return fail("Generator does not answer: nothing exported");
    m_owner.GeneratorCompatibility(m_link);
    const CompatibilityRecord& c = m_owner.m_CompInfo;
    Features f;
    f.tubes = c.secondTubeEnable ? 2 : 1;
    f.dynamicFilament = c.bDynamicFilCalib != 0;
    f.functionConfig = c.bFunctionConfigDetect != 0;
    f.aecChannelFilm = c.AECDataChannelRelated != 0;
    f.dapCurve = c.DAPCalibrationUpdate != 0;
    // The operation is the same and still running, so the next beginProgress keeps the start time
    // and only sets the totals.
    const std::vector<Section> plan = exportPlan(f);
    m_owner.beginProgress(m_operation, recordCount(plan), sectionCount(plan));

    // Everything goes to a fresh temporary file; the target is replaced only by a
    // complete export.
    const std::string temporary = temporaryPath(target);
    platform::deleteFile(temporary);
    std::unique_ptr<File> file;
    for (const Section& s : plan) {
        const std::string name = s.kind == SectionKind::EndMark ? "" : sectionName(s.namePacket);
        if (!name.empty()) {
            trace("Start to transform " + name + "data...");
            m_owner.setSection(name);
        }
        bool ok;
        // file stays null until the tube section succeeds; tube records come first in the plan,
        // and any later section without a file fails instead of writing.
        if (s.kind == SectionKind::TubeRecords) {
            ok = exportTubes(s, temporary);
            if (ok) {
                // The tube backup created the file (no backup is taken in
                // demonstration mode: then it is created here).
                file = std::make_unique<File>(temporary, platform::FileAccess::ReadWriteCreate);
                ok = static_cast<bool>(*file);
            }
        } else {
            ok = file && exportSection(s, *file);
        }
        // On any failure the backup is disarmed, a recorded write error is traced, the file is
        // closed and the temporary deleted, so the target stays as it was.
        if (!ok) {
            m_link.tubeBackup().setBackupMode(0);
            if (file && file->writeError() != 0)
                trace("Export file not written, " + reasonOf(file->writeError()) + ": " + temporary);
            file.reset();
            platform::deleteFile(temporary);
            return fail("Failed to export " + (name.empty() ? std::string("end mark ") : name) + "data!");
        }
    }
    // close flushes buffered data, so a full disk may first show here; the temporary is deleted
    // and the target kept.
    if (!file || !file->close()) {
        const int error = file ? file->writeError() : 0;
        platform::deleteFile(temporary);
        return fail("Failed to export generator data: " + temporary + " could not be written: " + reasonOf(error));
    }
    // The errno of the failed replace is saved before deleteFile can change it.
    if (!platform::replaceFile(temporary, target)) {
        const int error = errno;
        platform::deleteFile(temporary);
        return fail("Failed to export generator data: " + m_path + " could not be replaced: " + reasonOf(error));
    }
    trace("Successfully export generator data.");
    m_owner.endProgress(1);
    return 1;
}

// The file must open as a regular file, hold at least kGenDataMinSize bytes and carry the end mark
// at kGenDataEndMarkPos; it is closed when the function returns.
TransferRun::Check TransferRun::checkFile() {
    platform::FileOpenError why;
    File file(m_path, platform::FileAccess::Read, &why);
    if (!file) return why.notRegular ? Check::NotRegular : Check::CannotOpen;
    const long size = file.size();
    if (size < static_cast<long>(kGenDataMinSize)) return Check::TooShort;
    std::uint8_t mark[4] = {};
    if (!file.readAt(kGenDataEndMarkPos, mark, sizeof mark) || !std::equal(mark, mark + 4, kEndMark))
        return Check::NoEndMark;
    return Check::Ok;
}

// The feature flags the file records; all clear when its block does not start with
// CC 01 BB 01.
CompatibilityRecord TransferRun::fileFlags() {
    // The file is opened again on its own; if it cannot be read, every flag stays clear.
    CompatibilityRecord flags;
    File file(m_path, platform::FileAccess::Read);
    std::uint8_t head[6] = {};
    if (!file.readAt(kCompatibilityPos, head, sizeof head) || !std::equal(head, head + 4, kCompatibilityMark))
        return flags;
    // The group count comes from the generator's function configuration, not from the count bytes
    // in the file, and only the first flag byte is decoded; with zero groups every flag stays
    // clear.
    const int groups = compatibilityGroups(m_link.m_FunctionConfig);
    Bytes bits(8 * static_cast<std::size_t>(groups));
    if (bits.empty() || !file.readAt(kCompatibilityPos + 6, bits.data(), bits.size())) return flags;
    for (int k = 0; k < 8; ++k) flags.setFlag(k, (bits[0] >> k) & 1u);
    return flags;
}

// Before each tube write the restore is armed with the import file's path, and the Tube Select
// packet's first byte gets the zero-based tube (tube 1 writes 0). A failure leaves the restore
// armed, and importSections disarms it.
bool TransferRun::importTubes(const Section& s) {
    for (const Record& r : s.records) {
        // Each Tube Select write consumes the restore request: it is armed per tube.
        m_link.tubeBackup().setPath(m_path);
        m_link.tubeBackup().setRestoreMode(1);
        m_link.m_pData->packet(TubeSelect)[0] = static_cast<std::uint8_t>(r.param - 1);
        const bool ok = utilityModelData1(m_link, TubeSelect, r.param) != 0;
        wait(r.waitMs);
        if (!ok) return false;
        m_owner.recordDone();
    }
    m_link.tubeBackup().setRestoreMode(0);
    wait(kTubeRecordWaitMs);
    return true;
}

bool TransferRun::importSection(const Section& s, File& file) {
    for (const Record& r : s.records) {
        std::uint8_t* packet = packetBytes(r);
        // The file record is read before anything is sent, so a short file fails with no traffic;
        // then the generator's current setup is refreshed into the packet and only bytes 4, 5 and
        // 6 are replaced.
        if (s.aecMerge) {
            // The generator's own AEC setup, with the calibrated bytes 4..6 of the file.
            std::uint8_t record[10] = {};
            if (!file.readAt(r.filePos, record, r.length)) return false;
            if (!refreshModelData(m_link, r.packet, r.param)) return false;
            wait(r.waitMs);
            std::copy(record + 4, record + 7, packet + 4);
        } else if (!file.readAt(r.filePos, packet, r.length)) {
            return false;
        }
        // Each record is written with its selector, then the record wait and the after wait run in
        // turn.
        if (!utilityModelData1(m_link, r.packet, r.param)) return false;
        wait(r.waitMs);
        wait(r.afterMs);
        m_owner.recordDone();
    }
    return true;
}

// The trace lines are returned word for word, spelling included; any other operation is not an
// import.
bool TransferRun::importLines(ImportLines& lines) const {
    switch (m_operation) {
        case TransferOperation::Import:
            lines = {"Begin to restore generator calibration data for Import/Export",
                     "Succeed in restoring generator calibraton data for Import/Export!"};
            return true;
        case TransferOperation::ImportTubeCalibration:
            lines = {"CImportExportOpt::ImportTubeCalibrationData:Begin to import tube calibration data",
                     "Succeed in importing Tube calibraton data!"};
            return true;
        case TransferOperation::ImportDapCalibration:
            lines = {"CImportExportOpt::ImportDAPCalibrationData:Begin to import DAP data",
                     "Succeed in importing DAP calibraton data!"};
            return true;
        case TransferOperation::ImportAecCalibration:
            lines = {"CImportExportOpt::ImportAECCalibrationData:Begin to import AEC calibration data",
                     "Succeed in importing AEC calibraton data!"};
            return true;
        case TransferOperation::ImportOtherData:
            lines = {"Begin to restore generator other data for Import/Export", "Succeed in restoring other data!"};
            return true;
        default: return false;
    }
}

// kWhy is indexed by the Check value, so its order must follow the enumerators, with Ok as the
// empty entry.
int TransferRun::refuseImport(Check check) {
    static const char* const kWhy[] = {"", "cannot be opened", "is shorter than 280004 bytes",
                                       "has no end mark FF 01 FF 01 at 280000", "is not a regular file"};
    trace("Import file refused, it " + std::string(kWhy[static_cast<int>(check)]) + ": " + m_path);
    // Full and other-data imports trace only the refusal; partial imports add the failure line of
    // their first section: Tube Calibration, the ABS curve, or AEC Setup.
    if (m_operation != TransferOperation::Import && m_operation != TransferOperation::ImportOtherData) {
        // A partial import fails as its first section.
        const int first = m_operation == TransferOperation::ImportTubeCalibration  ? TubeCalibration
                          : m_operation == TransferOperation::ImportDapCalibration ? AbsCurve
                                                                                   : AecSetup;
        trace("Failed to import " + sectionName(first) + "data!");
    }
    m_owner.endProgress(0);
    return 0;
}

// What both the generator and the file have.
Features TransferRun::importFeatures() {
    m_owner.GeneratorCompatibility(m_link);
    const CompatibilityRecord& g = m_owner.m_CompInfo;
    const CompatibilityRecord fromFile = fileFlags();
    Features f;
    f.tubes = g.secondTubeEnable && fromFile.secondTubeEnable ? 2 : 1;
    f.dynamicFilament = g.bDynamicFilCalib && fromFile.bDynamicFilCalib;
    f.functionConfig = g.bFunctionConfigDetect && fromFile.bFunctionConfigDetect;
    f.aecChannelFilm = g.AECDataChannelRelated && fromFile.AECDataChannelRelated;
    f.dapCurve = g.DAPCalibrationUpdate && fromFile.DAPCalibrationUpdate;
    return f;
}

// The tube section needs no File; the file is opened at the first other section and kept for the
// rest. A failure ends the progress through fail, so importData only has to return 0.
bool TransferRun::importSections(const std::vector<Section>& plan) {
    std::unique_ptr<File> file;
    for (const Section& s : plan) {
        if (s.kind == SectionKind::TubeRecords) {
            trace("Start to transform " + sectionName(s.namePacket) + "data...");
            m_owner.setSection(sectionName(s.namePacket));
            if (!importTubes(s)) {
                m_link.tubeBackup().setRestoreMode(0);
                fail("Failed to import tube data!");
                return false;
            }
            continue;
        }
        const std::string name = sectionName(s.namePacket);
        trace("Start to transform " + name + "data...");
        m_owner.setSection(name);
        if (!file) file = std::make_unique<File>(m_path, platform::FileAccess::Read);
        if (!*file || !importSection(s, *file)) {
            file.reset();
            fail("Failed to import " + name + "data!");
            return false;
        }
    }
    return true;
}

// The file is checked, the lock taken and progress started with no totals, and every refusal comes
// before any traffic, so an unfit file or a silent generator causes nothing to be sent.
int TransferRun::importData() {
    // The file is checked before the packet-operation lock is taken: no other packet
    // operation ever waits behind the opening of a file.
    const Check check = checkFile();
    std::lock_guard<std::recursive_mutex> operation(m_link.packetOperationLock());
    m_owner.beginProgress(m_operation, 0, 0);

    ImportLines lines{};
    if (!importLines(lines)) return fail("Unknown import");
    // Nothing is sent for a file that is not a complete generator data file.
    if (check != Check::Ok) return refuseImport(check);
    if (!generatorAnswers()) return fail("Generator does not answer: nothing imported");

    trace(lines.begin);
    const std::vector<Section> plan = importPlan(m_operation, importFeatures());
    // Same operation, still running: the start time stands and only the totals are set.
    m_owner.beginProgress(m_operation, recordCount(plan), sectionCount(plan));
    if (!importSections(plan)) return 0;
    trace(lines.success);
    m_owner.endProgress(1);
    return 1;
}

// ---- CImportExportOpt ---------------------------------------------------------------------

CImportExportOpt::CImportExportOpt() : m_strHomeDir(platform::hostDirectory()), m_pClock(&systemClock()) {}

// Copies the link's current compatibility flags and function-enable array into m_CompInfo, which
// exportData and importFeatures read right after.
void CImportExportOpt::GeneratorCompatibility(const CCommProtocol& link) {
    const GenCompInfo& info = link.status().compInfo();
    m_CompInfo.OneMsEnable = info.OneMsEnable;
    m_CompInfo.secondTubeEnable = info.secondTubeEnable;
    m_CompInfo.ABSDoseRate = info.ABSDoseRate;
    m_CompInfo.FluoRadCurves = info.FluoRadCurves;
    m_CompInfo.AECDataChannelRelated = info.AECDataChannelRelated;
    m_CompInfo.DAPCalibrationUpdate = info.DAPCalibrationUpdate;
    m_CompInfo.bFunctionConfigDetect = info.bFunctionConfigDetect;
    m_CompInfo.bDynamicFilCalib = info.bDynamicFilCalib;
    for (std::size_t i = 0; i < m_CompInfo.bFunctionEnable.size(); ++i)
        m_CompInfo.bFunctionEnable[i] = info.bFunctionEnable[i];
}

int CImportExportOpt::ExportGenData(CCommProtocol& link, const std::string& path) {
    return TransferRun(*this, link, path, TransferOperation::Export).exportData();
}
int CImportExportOpt::ImportGenData(CCommProtocol& link, const std::string& path) {
    return TransferRun(*this, link, path, TransferOperation::Import).importData();
}
int CImportExportOpt::ImportTubeCalibrationData(CCommProtocol& link, const std::string& path) {
    return TransferRun(*this, link, path, TransferOperation::ImportTubeCalibration).importData();
}
int CImportExportOpt::ImportDAPCalibrationData(CCommProtocol& link, const std::string& path) {
    return TransferRun(*this, link, path, TransferOperation::ImportDapCalibration).importData();
}
int CImportExportOpt::ImportAECCalibrationData(CCommProtocol& link, const std::string& path) {
    return TransferRun(*this, link, path, TransferOperation::ImportAecCalibration).importData();
}
int CImportExportOpt::ImportGenOtherData(CCommProtocol& link, const std::string& path) {
    return TransferRun(*this, link, path, TransferOperation::ImportOtherData).importData();
}

// A copy taken under the lock; while the run is going the elapsed time is worked out from the
// start, and after the end it is the figure endProgress stored.
TransferProgress CImportExportOpt::progress() const {
    std::lock_guard<std::mutex> lock(m_ProgressLock);
    TransferProgress copy = m_Progress;
    if (copy.running)
        copy.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(m_pClock->now() - m_Start).count();
    return copy;
}

// A new run starts only when none is running or the operation differs. A second call in the same
// run, which each transfer makes once its plan is known, keeps the start time and counters and
// replaces only the totals.
void CImportExportOpt::beginProgress(TransferOperation operation, int total, int sections) {
    std::lock_guard<std::mutex> lock(m_ProgressLock);
    if (!m_Progress.running || m_Progress.operation != operation) {
        m_Progress = TransferProgress{};
        m_Progress.operation = operation;
        m_Progress.running = true;
        m_Start = m_pClock->now();
    }
    m_Progress.recordsTotal = total;
    m_Progress.sectionCount = sections;
}

// sectionNumber counts the sections entered, so it is 1 during the first.
void CImportExportOpt::setSection(const std::string& section) {
    std::lock_guard<std::mutex> lock(m_ProgressLock);
    m_Progress.section = section;
    ++m_Progress.sectionNumber;
}

void CImportExportOpt::recordDone() {
    std::lock_guard<std::mutex> lock(m_ProgressLock);
    ++m_Progress.recordsDone;
}

// Only the first call after a begin counts; later calls leave the result and elapsed time
// unchanged.
void CImportExportOpt::endProgress(int result) {
    std::lock_guard<std::mutex> lock(m_ProgressLock);
    if (!m_Progress.running) return;
    m_Progress.running = false;
    m_Progress.result = result;
    m_Progress.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(m_pClock->now() - m_Start).count();
}

}  // namespace kestro
