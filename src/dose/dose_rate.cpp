// Dose-rate table and the dose-area product after an exposure.

#include "dose/dose_rate.h"

#include <mutex>
#include <string>
#include <vector>

#include "data/model_data.h"
#include "link/comm_protocol.h"

namespace kestro {

// Takes the packet pointer before the refresh, and returns 0 when there is no packet or the
// refresh fails, so the table stored before stays in use. Each point is two bytes, high byte
// first, starting at byte 1: bytes 0x01 and 0x2C give 1 * 256 + 44 = 300.
int loadDoseRateData(CCommProtocol& link) {
    const std::uint8_t* curve = link.m_pData->packet(protocol::AbsCurve);
    if (!curve || !refreshModelData(link, protocol::AbsCurve, 1)) return 0;
    std::vector<std::uint32_t> values;
    values.reserve(kDoseRatePoints);
    for (int i = 0; i < kDoseRatePoints; ++i)
        values.push_back(static_cast<std::uint32_t>(curve[2 * i + 1]) * 256u + curve[2 * i + 2]);
    // The whole vector replaces doseRate inside one tables().with call, so a reader inside with()
    // sees either the old table or the new one, never a mix.
    link.tables().with([&](ConfigTables::Values& t) { t.doseRate = std::move(values); });
    return 1;
}

void CCommProtocol::LoadDoseRateData() { loadDoseRateData(*this); }

// Points are 10 kV apart. For offset 23, i = 2 and step 3: lower 1000 and upper 1250 give 1000 +
// 250 / 10 * 3 = 1075. The division comes before the multiplication, so a gap of 255 also steps by
// 25. nullopt means the kV is out of range or the table has the wrong size.
std::optional<std::int64_t> interpolateDoseRate(std::span<const std::uint32_t> table, int kV) {
    if (kV < kDoseRateFirstKV || kV > kDoseRateLastKV) return std::nullopt;
    if (table.size() != kDoseRatePoints) return std::nullopt;
    const int offset = kV - kDoseRateFirstKV;
    const std::size_t i = static_cast<std::size_t>(offset / 10);
    const std::int64_t lower = table[i];
    // Returning here on an exact point means the last kV never reads table[i + 1], which would be
    // past the end.
    if (offset % 10 == 0) return lower;
    const std::int64_t upper = table[i + 1];
    return lower + (upper - lower) / 10 * (offset % 10);
}

// The refusals are traced as the host's own log lines are: not in demonstration mode.
double CCommProtocol::CalculatekVDoseRate(int kV) {
    // Either failure returns -1.0; only the trace line depends on demonstration mode.
    const bool trace = m_pData->bDemo == 0;
    if (kV < kDoseRateFirstKV || kV > kDoseRateLastKV) {
        if (trace)
            WriteTraceLine("IO_GetDAPValueAfterExposure Failed in : CalculatekVDoseRate kV = ", -1, std::to_string(kV));
        return -1.0;
    }
    const std::optional<std::int64_t> rate =
        m_Tables.with([kV](const ConfigTables::Values& t) { return interpolateDoseRate(t.doseRate, kV); });
    if (!rate) {
        if (trace)
            WriteTraceLine("IO_GetDAPValueAfterExposure Failed in : CalculatekVDoseRate :", -1,
                           "m_doseRateData.GetSize() != 12");
        return -1.0;
    }
    return static_cast<double>(*rate);
}

}  // namespace kestro
