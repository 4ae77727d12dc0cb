// The notification codes of <kestro/kestro_notify.h> against the host guide's tables: the
// same pairs, in the same order, with the same names and meanings. A code added to the
// header without a row in the guide (or the other way round) fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <kestro/kestro.h>

namespace {

// One guide row as four text cells; the defaulted == lets a whole header table be compared with a
// guide table, and operator<< prints any row that differs.
struct Row {
    std::string wParam, lParam, names, meaning;
    bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& r) {
    return out << "| " << r.wParam << " | " << r.lParam << " | " << r.names << " | " << r.meaning << " |";
}

// Keeps the numeric codes beside their row, so the order follows the numbers rather than the text
// of the cells.
struct Ordered {
    int w, l;
    Row row;
};

// Sorts by wParam, then lParam: (2,1) comes before (10,0) even though "10" sorts before "2" as
// text. Stable, so equal pairs keep header order.
std::vector<Row> sorted(std::vector<Ordered> rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Ordered& a, const Ordered& b) { return a.w != b.w ? a.w < b.w : a.l < b.l; });
    std::vector<Row> out;
    for (const Ordered& o : rows) out.push_back(o.row);
    return out;
}

std::vector<Row> genFromHeader() {
    std::vector<Ordered> rows;
// # quotes each macro argument as written, so a fixed row names both codes; a value row names one
// and sorts with lParam 0.
#define KESTRO_FIXED_ROW(w, l, meaning) \
    rows.push_back({w, l, {std::to_string(w), std::to_string(l), "`" #w "`, `" #l "`", meaning}});
#define KESTRO_VALUE_ROW(w, what, meaning) rows.push_back({w, 0, {std::to_string(w), what, "`" #w "`", meaning}});
    KESTRO_GEN_NOTIFICATIONS(KESTRO_FIXED_ROW)
    KESTRO_GEN_VALUE_NOTIFICATIONS(KESTRO_VALUE_ROW)
    return sorted(rows);
}

std::vector<Row> consoleFromHeader() {
    std::vector<Ordered> rows;
    // The macros are undefined only after this use, because this function still needs
    // KESTRO_FIXED_ROW.
    KESTRO_CONSOLE_NOTIFICATIONS(KESTRO_FIXED_ROW)
#undef KESTRO_FIXED_ROW
#undef KESTRO_VALUE_ROW
    return sorted(rows);
}

std::string trim(const std::string& s) {
    const auto begin = s.find_first_not_of(' ');
    const auto end = s.find_last_not_of(' ');
    // An empty or all-space cell yields "", since find_first_not_of returns npos.
    return begin == std::string::npos ? "" : s.substr(begin, end - begin + 1);
}

// The rows of the first table after the line that contains `anchor`.
std::vector<Row> guideTable(const std::string& anchor) {
    std::ifstream in(KESTRO_HOST_GUIDE);
    EXPECT_TRUE(in.good()) << KESTRO_HOST_GUIDE;
    std::string line;
    // If the anchor never appears, the file is used up here and no rows are returned.
    while (std::getline(in, line) && line.find(anchor) == std::string::npos) {}
    std::vector<Row> rows;
    bool inTable = false;
    while (std::getline(in, line)) {
        if (line.rfind("|", 0) != 0) {
            if (inTable) break;
            continue;
        }
        inTable = true;
        // Separator and heading lines sit inside the table but are not data.
        if (line.rfind("|---", 0) == 0 || line.rfind("| wParam", 0) == 0) continue;
        std::vector<std::string> cells;
        // "| a | b | c | d |" splits into four cells: no empty cell follows the trailing '|'.
        std::stringstream cellsIn(line.substr(1));
        for (std::string cell; std::getline(cellsIn, cell, '|');) cells.push_back(trim(cell));
        EXPECT_EQ(cells.size(), 4u) << line;
        if (cells.size() == 4) rows.push_back({cells[0], cells[1], cells[2], cells[3]});
    }
    return rows;
}

TEST(NotificationCodes, GeneratorTableOfTheGuideIsTheHeader) {
    const std::vector<Row> header = genFromHeader();
    // A fixed count also catches a code dropped from both header and guide.
    EXPECT_EQ(header.size(), 16u);
    EXPECT_EQ(guideTable("posts with `WM_GEN_NOTIFY`"), header);
}

TEST(NotificationCodes, ConsoleTableOfTheGuideIsTheHeader) {
    const std::vector<Row> header = consoleFromHeader();
    EXPECT_EQ(header.size(), 8u);
    EXPECT_EQ(guideTable("The service-console link posts `WM_CONSOLE_NOTIFY`"), header);
}

}  // namespace
