/*
 * Maps error numbers to message texts kept in the "Error Messages" section of a profile file.
 * load() reads the count from key "0", capped at 65536, and caches keys "1".."n" in order. text()
 * reads that count again from the file on each call to bound the last number range, then returns
 * the cached entry, or empty when there is none. splitNumberedMessage takes a "number:text"
 * message apart.
 */
#include "diag/error_messages.h"

#include <cstdlib>

#include "platform/platform.h"

namespace kestro {

namespace {
constexpr const char* kSection = "Error Messages";
constexpr int kMaxEntries = 65536;
}  // namespace

void ErrorMessageTable::load(const std::string& file) {
    m_file = file;
    m_entries.clear();
    int n = platform::profileGetInt(file, kSection, "0", 0);
    // A damaged count must not make the load run for ever: no error number maps past
    // entry 65535.
    if (n > kMaxEntries) n = kMaxEntries;
    for (int k = 1; k <= n; ++k) m_entries.push_back(platform::profileGetString(file, kSection, std::to_string(k), ""));
}

// Three number ranges map onto consecutive entries: 1..73 to 0..72, 100..105 to 73..78, and 200 up
// to n+120 to 79 onward, so 200 gives entry 79. Any other number gives -1.
int ErrorMessageTable::entryFor(int number, int n) {
    if (number >= 1 && number <= 73) return number - 1;
    if (number >= 100 && number <= 105) return number - 27;
    if (number >= 200 && number <= n + 120) return number - 121;
    return -1;
}

std::string ErrorMessageTable::text(int number) const {
    int n = platform::profileGetInt(m_file, kSection, "0", 0);
    int entry = entryFor(number, n);
    if (entry < 0 || entry >= static_cast<int>(m_entries.size())) return {};
    return m_entries[static_cast<std::size_t>(entry)];
}

// Needs a colon, a leading number from 1 to 100 (read with atoi, so "7x:" gives 7) and some text
// after the colon. On failure number is set to 0 and an empty string is returned.
std::string splitNumberedMessage(const std::string& message, int* number) {
    auto fail = [&] {
        if (number) *number = 0;
        return std::string();
    };
    std::size_t colon = message.find(':');
    if (colon == std::string::npos) return fail();
    int value = std::atoi(message.substr(0, colon).c_str());
    if (value < 1 || value > 100) return fail();
    std::string rest = message.substr(colon + 1);
    if (rest.empty()) return fail();
    if (number) *number = value;
    return rest;
}

}  // namespace kestro
