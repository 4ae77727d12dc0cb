// Step tables of the radiography parameters.

#include "data/step_tables.h"

#include <algorithm>
#include <atomic>

namespace kestro::steps {
namespace {

// Two variants of the mA step list, picked by normalise(variant). They match except at index 15
// (3200 or 3000) and index 18 (6300 or 6000), so the same index can stand for a different value
// under the other variant.
constexpr int kMa[2][kMaCount] = {
    {100,  125,  160,  200,  250,  320,  400,  500,  630,  800,  1000,
     1250, 1600, 2000, 2500, 3200, 4000, 5000, 6300, 8000, 10000},
    {100,  125,  160,  200,  250,  320,  400,  500,  630,  800,  1000,
     1250, 1600, 2000, 2500, 3000, 4000, 5000, 6000, 8000, 10000},
};

// Text form of kMa, row for row and index for index, each value zero-padded to five digits, so
// maTextTable()[i] spells maTable()[i] under the same variant.
constexpr const char* kMaText[2][kMaCount] = {
    {"00100", "00125", "00160", "00200", "00250", "00320", "00400", "00500", "00630", "00800", "01000",
     "01250", "01600", "02000", "02500", "03200", "04000", "05000", "06300", "08000", "10000"},
    {"00100", "00125", "00160", "00200", "00250", "00320", "00400", "00500", "00630", "00800", "01000",
     "01250", "01600", "02000", "02500", "03000", "04000", "05000", "06000", "08000", "10000"},
};

constexpr int kMs[kMsCount] = {10,   12,   16,   20,   25,    32,    40,    50,    63,    80,    100,   125,   160,
                               200,  250,  320,  400,  500,   630,   800,   1000,  1250,  1600,  2000,  2500,  3200,
                               4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000, 25000, 32000, 40000, 50000, 63000};

constexpr int kMas[kMasCount] = {5,    6,    8,    10,   12,   16,   20,   25,   32,   40,   50,  63,
                                 80,   100,  125,  160,  200,  250,  320,  400,  500,  630,  800, 1000,
                                 1250, 1600, 2000, 2500, 3200, 4000, 5000, 6300, 8000, 10000};

// Active mA variant, read on every maTable() and maTextTable() call. It is atomic so chooseMaTable
// can switch it from another thread without a lock.
std::atomic<int> g_activeMa{0};

// Any value but 1 falls to variant 0 (for example -1 or 7 both give 0), so kMa and kMaText are
// never indexed out of range.
int normalise(int variant) { return variant == 1 ? 1 : 0; }

}  // namespace

std::span<const int> maTableVariant(int variant) { return kMa[normalise(variant)]; }
std::span<const char* const> maTextTableVariant(int variant) { return kMaText[normalise(variant)]; }

std::span<const int> maTable() { return maTableVariant(g_activeMa.load()); }
std::span<const char* const> maTextTable() { return maTextTableVariant(g_activeMa.load()); }
int activeMaVariant() { return g_activeMa.load(); }
// Stores the normalised value, so activeMaVariant() only returns 0 or 1.
void chooseMaTable(int which) { g_activeMa.store(normalise(which)); }

std::span<const int> msTable() { return kMs; }
std::span<const int> masTable() { return kMas; }

// Linear search that returns the first index holding exactly value, or -1. For example,
// indexOf(msTable(), 63) gives 8 and 64 gives -1.
int indexOf(std::span<const int> table, int value) {
    auto it = std::find(table.begin(), table.end(), value);
    return it == table.end() ? -1 : static_cast<int>(it - table.begin());
}

}  // namespace kestro::steps
