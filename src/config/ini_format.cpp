/*
 * Reads and edits INI text held in memory. findValue returns a key's value in a section, setValue
 * returns a copy of the text with a key set, and parseInt turns a value into an int. Both lookups
 * go through locate, which scans the text once and records the section's header line, its last
 * non-blank line and the key's line. Section and key names are compared ignoring ASCII case. Lines
 * may end in LF or CRLF, and lines added by setValue follow the text's style.
 */
#include "config/ini_format.h"

#include <cstdint>

namespace kestro::ini {
namespace {

// The same characters that isspace accepts in the C locale, tested without a locale.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

struct Line {
    std::string_view content;  // without its line ending
    std::size_t begin = 0;     // offset of the content in the text
    std::size_t end = 0;       // offset just past the line ending
};

// The line that starts at pos (pos < text.size()).
Line lineAt(std::string_view text, std::size_t pos) {
    std::size_t nl = text.find('\n', pos);
    std::size_t next = (nl == std::string_view::npos) ? text.size() : nl + 1;
    std::size_t contentEnd = (nl == std::string_view::npos) ? text.size() : nl;
    // A CR just before the LF belongs to a CRLF ending, not to the content.
    if (contentEnd > pos && text[contentEnd - 1] == '\r') --contentEnd;
    return {text.substr(pos, contentEnd - pos), pos, next};
}

// "[name]" -> name (trimmed); nullopt for any other line.
std::optional<std::string_view> sectionName(std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    std::size_t close = line.find(']');
    // A header missing its ']' still names a section: "[abc" gives "abc".
    if (close == std::string_view::npos) return trim(line.substr(1));
    return trim(line.substr(1, close - 1));
}

// "key = value" -> key (trimmed); nullopt when the line has no '='.
std::optional<std::string_view> keyName(std::string_view line) {
    // The key is what comes before the first '=', so a value may itself contain '='.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return trim(line.substr(0, eq));
}

struct Location {
    Line sectionLine;      // the section header
    Line lastSectionLine;  // the last non-blank line of the section
    std::optional<Line> keyLine;
};

// One pass over the text, line by line, without keeping the lines: time linear in the
// text, memory independent of its number of lines.
std::optional<Location> locate(std::string_view text, std::string_view section, std::string_view key, bool stopAtKey) {
    // Only the first section with a matching name is searched; later sections with the same name
    // are ignored.
    std::optional<Location> found;
    for (std::size_t pos = 0; pos < text.size();) {
        const Line line = lineAt(text, pos);
        pos = line.end;
        auto name = sectionName(line.content);
        if (!found) {
            if (name && equalNoCase(*name, section)) found = Location{line, line, std::nullopt};
            continue;
        }
        if (name) break;  // the next section starts
        // The last non-blank line is kept so that a new key goes after the section's content,
        // before any blank lines that follow it.
        if (!trim(line.content).empty()) found->lastSectionLine = line;
        if (!found->keyLine) {
            auto k = keyName(line.content);
            if (k && equalNoCase(*k, key)) {
                found->keyLine = line;
                if (stopAtKey) break;  // a reader needs no more; a writer wants the section's end
            }
        }
    }
    return found;
}

}  // namespace

std::optional<std::string> findValue(std::string_view text, std::string_view section, std::string_view key) {
    auto where = locate(text, section, key, true);
    if (!where || !where->keyLine) return std::nullopt;
    std::string_view line = where->keyLine->content;
    // The value starts after the first '=', and a matching pair of quotes around it is removed:
    // name = "a b" gives a b.
    std::string_view value = trim(line.substr(line.find('=') + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

std::string setValue(std::string_view text, std::string_view section, std::string_view key, std::string_view value) {
    // An empty text, or one with any CRLF in it, gets CRLF for the lines added; otherwise LF.
    const bool crlf = text.empty() || text.find("\r\n") != std::string_view::npos;
    const std::string_view eol = crlf ? std::string_view("\r\n") : std::string_view("\n");
    auto where = locate(text, section, key, false);

    std::string out;
    out.reserve(text.size() + section.size() + key.size() + value.size() + 8);
    // With no such section, a new section with the key is added at the end, after a line break if
    // the text lacks a final one.
    if (!where) {
        out.append(text);
        if (!text.empty() && text.back() != '\n') out.append(eol);
        out.append("[").append(section).append("]").append(eol);
        out.append(key).append("=").append(value).append(eol);
        return out;
    }
    if (where->keyLine) {
        const Line& line = *where->keyLine;
        std::size_t eq = line.content.find('=');
        out.append(text.substr(0, line.begin));
        // The key keeps its spelling with the spaces trimmed, and the spaces around '=' are
        // dropped. The old line ending is kept by the append below.
        out.append(trim(line.content.substr(0, eq))).append("=").append(value);
        out.append(text.substr(line.begin + line.content.size()));
        return out;
    }
    const Line& last = where->lastSectionLine;
    std::size_t insertAt = last.end;
    out.append(text.substr(0, insertAt));
    // If the section's last line is the text's last line and has no line break, one is added
    // before the new key.
    if (insertAt == text.size() && !text.empty() && text.back() != '\n') out.append(eol);
    out.append(key).append("=").append(value).append(eol);
    out.append(text.substr(insertAt));
    return out;
}

// Reads leading digits and stops at the first other character: "12abc" gives 12, "0x1F" gives 31,
// and "0x" alone gives 0. Values wrap modulo 2^32.
int parseInt(std::string_view value) {
    std::size_t i = 0;
    while (i < value.size() && isBlank(value[i])) ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '-' || value[i] == '+')) {
        negative = value[i] == '-';
        ++i;
    }
    std::uint32_t result = 0;
    if (i + 1 < value.size() && value[i] == '0' && (value[i + 1] == 'x' || value[i + 1] == 'X')) {
        i += 2;
        for (; i < value.size(); ++i) {
            char c = value[i];
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                break;
            result = result * 16u + static_cast<std::uint32_t>(digit);
        }
    } else {
        for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
            result = result * 10u + static_cast<std::uint32_t>(value[i] - '0');
    }
    // Negating in unsigned arithmetic avoids signed overflow: "-5" becomes 4294967291, which the
    // cast below turns back into -5.
    if (negative) result = 0u - result;
    return static_cast<int>(result);
}

}  // namespace kestro::ini
