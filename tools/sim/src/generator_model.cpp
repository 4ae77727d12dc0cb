/*
 * Simulates a generator's parameter store and the text commands that query, step and set it. A
 * constant table gives each parameter its mnemonic, optional alias, wire format, field width,
 * limits, initial value, stepping kind and ladder. It also flags whether a query needs "?",
 * whether the parameter can be set, and whether changes are held off while preparing or exposing.
 * GeneratorModel keeps one int per mnemonic in a map seeded from that table. answer() splits a
 * command into tokens, and answerToken() matches each token to a parameter and queries, steps or
 * sets it; item() formats every reply. recordExposure() and addFluoroTime() advance post-exposure
 * values, counters and heat from elapsed time.
 */
#include "kestro_sim/generator_model.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

namespace kestro::sim {

namespace {

// Ladders must stay sorted ascending, because step() finds a value's position with lower_bound;
// each ladder's ends match its parameter's minimum and maximum in the table.
constexpr std::array<int, 21> kMa{100,  125,  160,  200,  250,  320,  400,  500,  630,  800,  1000,
                                  1250, 1600, 2000, 2500, 3200, 4000, 5000, 6300, 8000, 10000};
constexpr std::array<int, 39> kMs{10,    12,    16,    20,    25,    32,    40,    50,    63,   80,
                                  100,   125,   160,   200,   250,   320,   400,   500,   630,  800,
                                  1000,  1250,  1600,  2000,  2500,  3200,  4000,  5000,  6300, 8000,
                                  10000, 12500, 16000, 20000, 25000, 32000, 40000, 50000, 63000};
constexpr std::array<int, 34> kMas{5,    6,    8,    10,   12,   16,   20,   25,   32,   40,   50,  63,
                                   80,   100,  125,  160,  200,  250,  320,  400,  500,  630,  800, 1000,
                                   1250, 1600, 2000, 2500, 3200, 4000, 5000, 6300, 8000, 10000};
// The ladder for FLS; its ends, 30 and 300, are that row's minimum and maximum.
constexpr std::array<int, 4> kPps{30, 75, 150, 300};

using VF = ValueFormat;
using SK = StepKind;

// clang-format off
const ParameterInfo kParameters[] = {
  // mnemonic alias          format          w  min    max    init  steps       ladder  ?      set    rad
  {"KV",    "kv",           VF::Digits,      3, 40,    150,   75,   SK::Linear, {},     true,  true,  true},
  {"MA",    "ma",           VF::Digits,      5, 100,   10000, 1000, SK::Ladder, kMa,    true,  true,  true},
  {"MS",    "ms",           VF::Digits,      5, 10,    63000, 1000, SK::Ladder, kMs,    true,  true,  true},
  {"MX",    "mas",          VF::Digits,      5, 5,     10000, 100,  SK::Ladder, kMas,   true,  true,  true},
  {"FN",    "density",      VF::SignedDigit, 0, -8,    8,     0,    SK::None,   {},     true,  true,  true},
  {"FI",    "field",        VF::FieldBits,   0, 0,     7,     1,    SK::None,   {},     true,  true,  true},
  {"FS",    "film",         VF::FilmCode,    0, 1,     4,     1,    SK::None,   {},     true,  true,  true},
  {"ET",    "technique",    VF::Digit,       0, 0,     3,     0,    SK::None,   {},     true,  true,  true},
  {"FO",    "focus",        VF::Digit,       0, 0,     1,     0,    SK::None,   {},     true,  true,  true},
  {"WS",    "receptor",     VF::Digit,       0, 0,     6,     1,    SK::None,   {},     true,  true,  true},
  {"TO",    "tomo",         VF::Digit,       0, 0,     1,     0,    SK::None,   {},     true,  true,  true},
  {"TU",    "tube",         VF::Digit,       0, 0,     2,     0,    SK::None,   {},     true,  false, false},
  {"LCC",   "lcc",          VF::Digits,      5, 0,     99999, 0,    SK::None,   {},     true,  true,  false},
  {"RPS",   "pps",          VF::Digits,      3, 0,     999,   8,    SK::None,   {},     true,  true,  false},
  {"RPT",   "pulse-time",   VF::Digits,      4, 0,     9999,  60,   SK::None,   {},     true,  true,  false},
  {"PWP",   "pwp",          VF::Digits,      3, 0,     100,   50,   SK::None,   {},     true,  true,  false},
  {"DDC",   "ddc",          VF::Digits,      4, 0,     9999,  0,    SK::None,   {},     true,  true,  false},
  {"SPABS", "abs-kv",       VF::Digits,      3, 40,    150,   70,   SK::None,   {},     true,  true,  false},
  {"FLK",   "fluoro-kv",    VF::Digits,      3, 40,    125,   70,   SK::Linear, {},     true,  true,  false},
  {"FLM",   "fluoro-ma",    VF::Digits,      3, 5,     200,   20,   SK::Linear, {},     true,  true,  false},
  {"FLS",   "fluoro-pps",   VF::Digits,      3, 30,    300,   75,   SK::Ladder, kPps,   true,  true,  false},
  {"FLZ",   "mag",          VF::Digit,       0, 0,     3,     0,    SK::None,   {},     true,  true,  false},
  {"FLF",   "fluoro-mode",  VF::Digit,       0, 0,     3,     1,    SK::None,   {},     true,  true,  false},
  {"FLD",   "dose",         VF::Digit,       0, 0,     2,     0,    SK::None,   {},     true,  true,  false},
  {"FDR",   "dose-rate",    VF::Digit,       0, 0,     2,     0,    SK::None,   {},     true,  true,  false},
  {"FLA",   "abs",          VF::Digit,       0, 0,     3,     0,    SK::None,   {},     true,  true,  false},
  {"FPP",   "fpp",          VF::Digits,      3, 0,     999,   1,    SK::None,   {},     true,  true,  false},
  {"FLI",   "fluoro-int",   VF::Digits,      5, 0,     99999, 0,    SK::None,   {},     true,  false, false},
  {"FLT",   "fluoro-acc",   VF::Digits,      5, 0,     99999, 0,    SK::None,   {},     true,  false, false},
  {"FLR",   nullptr,        VF::Digit,       0, 0,     1,     0,    SK::None,   {},     true,  true,  false},
  {"ST",    "state",        VF::Digits,      3, 0,     999,   2,    SK::None,   {},     false, false, false},
  {"HE",    "heat",         VF::Digits,      3, 0,     999,   0,    SK::None,   {},     true,  false, false},
  {"HH",    "housing-heat", VF::Digits,      3, 0,     999,   0,    SK::None,   {},     true,  false, false},
  {"HO",    "heat-over",    VF::Digit,       0, 0,     1,     0,    SK::None,   {},     true,  true,  false},
  {"KW",    "kw",           VF::Digits,      3, 0,     999,   50,   SK::None,   {},     false, false, false},
  {"GC",    "config",       VF::Digits,      3, 0,     999,   6,    SK::None,   {},     false, false, false},
  {"SEC",   "exposure-count", VF::Digits,    5, 0,     99999, 0,    SK::None,   {},     true,  false, false},
  {"AET",   "aec-time",     VF::Digits,      5, 0,     99999, 0,    SK::None,   {},     true,  false, false},
  {"VE",    "version",      VF::RawChar,     0, 0,     100,   3,    SK::None,   {},     true,  true,  false},
  {"GM",    "program-mode", VF::Digit,       0, 0,     2,     0,    SK::None,   {},     true,  true,  false},
  {"CA",    "calib-mode",   VF::Digit,       0, 0,     4,     0,    SK::None,   {},     true,  true,  false},
  {"TB",    "calib-tube",   VF::Digit,       0, 0,     2,     0,    SK::None,   {},     true,  true,  false},
  {"MC",    "calib-ma",     VF::Digits,      5, 0,     99999, 0,    SK::None,   {},     true,  false, false},
  {"FC",    "calib-filament", VF::Digits,    5, 0,     99999, 0,    SK::None,   {},     true,  false, false},
  {"AP",    "post-mas",     VF::Digits,      5, 0,     99999, 0,    SK::None,   {},     true,  false, false},
  {"AT",    "post-time",    VF::Digits,      5, 0,     99999, 0,    SK::None,   {},     true,  false, false},
  {"BU",    nullptr,        VF::Digit,       0, 0,     1,     0,    SK::None,   {},     true,  false, false},
  {"TR",    nullptr,        VF::Digit,       0, 0,     1,     0,    SK::None,   {},     true,  false, false},
};
// clang-format on

bool equalsNoCase(std::string_view a, std::string_view b) {
    // Compares ASCII letters without regard to case; each char goes through unsigned char because
    // toupper on a negative char value is undefined.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool allDigits(std::string_view s) {
    // An empty string counts as not all digits, so an empty operand fails every digit check in
    // parseSetValue.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns 1 for n of zero or less; a width of 5 gives 100000, the modulus that keeps five digits.
int powerOfTen(int n) {
    int p = 1;
    while (n-- > 0) p *= 10;
    return p;
}

// The longest mnemonic that begins the token.
const ParameterInfo* matchMnemonic(std::string_view token) {
    // Keeps the longest mnemonic that is a prefix of the token, so a short mnemonic cannot take a
    // token meant for a longer one; on equal length the earlier table row wins. Whatever follows
    // the match is the operand.
    const ParameterInfo* best = nullptr;
    std::size_t bestLength = 0;
    for (const ParameterInfo& param : kParameters) {
        std::string_view m = param.mnemonic;
        if (m.size() > bestLength && token.substr(0, m.size()) == m) {
            best = &param;
            bestLength = m.size();
        }
    }
    return best;
}

// Splits at single spaces; "FN" followed by a lone digit is one token ("FN 0").
std::vector<std::string_view> tokens(std::string_view text) {
    // Consecutive, leading or trailing spaces produce empty pieces, which are dropped; empty text
    // gives an empty vector.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t j = text.find(' ', i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view token = text.substr(i, j - i);
        // FN's zero value is written with a space as its sign, so "FN" followed by a one-character
        // piece is glued back. For "FN 0 KV075": j=2, k=4=j+2, so the token is "FN 0" and scanning
        // resumes at 5. "FN +3" is not joined because its next piece has two characters.
        if (token == "FN" && j + 1 < text.size()) {
            std::size_t k = text.find(' ', j + 1);
            if (k == std::string_view::npos) k = text.size();
            if (k == j + 2) {
                token = text.substr(i, k - i);
                j = k;
            }
        }
        if (!token.empty()) out.push_back(token);
        // Once j reaches text.size(), i becomes size+1 and the loop ends; the <= bound is what
        // lets the last piece be read.
        i = j + 1;
    }
    return out;
}

}  // namespace

// The spans view static arrays, so they remain valid for the whole run.
std::span<const ParameterInfo> parameterTable() { return kParameters; }
std::span<const int> maLadder() { return kMa; }
std::span<const int> msLadder() { return kMs; }
std::span<const int> masLadder() { return kMas; }
std::span<const int> ppsLadder() { return kPps; }

// Matches the mnemonic or the alias case-insensitively and returns the first row in table order;
// rows with a null alias can only be found by mnemonic.
const ParameterInfo* findParameter(std::string_view name) {
    for (const ParameterInfo& param : kParameters) {
        if (equalsNoCase(name, param.mnemonic)) return &param;
        if (param.alias != nullptr && equalsNoCase(name, param.alias)) return &param;
    }
    return nullptr;
}

GeneratorModel::GeneratorModel() {
    // Every table row gets a key here, which is why later lookups dereference values.find()
    // without testing for end().
    for (const ParameterInfo& param : kParameters) values[param.mnemonic] = param.initial;
}

std::optional<int> GeneratorModel::value(std::string_view name) const {
    const ParameterInfo* param = findParameter(name);
    if (param == nullptr) return std::nullopt;
    // Values are keyed by mnemonic, so an alias and its mnemonic read the same slot.
    return values.find(param->mnemonic)->second;
}

// Stores the value as given, with no range, format or lock check, unlike the command path in
// answerToken.
bool GeneratorModel::setValue(std::string_view name, int value) {
    const ParameterInfo* param = findParameter(name);
    if (param == nullptr) return false;
    values[param->mnemonic] = value;
    return true;
}

int GeneratorModel::state() const { return values.find("ST")->second; }
void GeneratorModel::setState(int state) { values["ST"] = state; }

// answerToken uses this to hold off changes to radiography parameters unless the caller allows
// them.
bool GeneratorModel::preparingOrExposing() const {
    int s = state();
    return s == GenState::Prep || s == GenState::Exposing || s == GenState::ReadyToExpose;
}

// Builds the reply text: the mnemonic followed by the value in the row's format. An unknown name
// gives an empty string.
std::string GeneratorModel::item(std::string_view mnemonic) const {
    const ParameterInfo* param = findParameter(mnemonic);
    if (param == nullptr) return {};
    const int v = values.find(param->mnemonic)->second;
    std::string out = param->mnemonic;
    char buf[16];
    switch (param->format) {
        case VF::Digits: {
            // Keeps the low width digits, drops the sign and zero-pads. For example, KV 75 at
            // width 3 gives "KV075", and 1234 at width 3 gives "234".
            int m = v % powerOfTen(param->width);
            if (m < 0) m = -m;
            std::snprintf(buf, sizeof buf, "%0*d", param->width, m);
            out += buf;
            break;
        }
        // A negative value is written as 0; otherwise only the last decimal digit is written.
        case VF::Digit: out.push_back(static_cast<char>('0' + (v < 0 ? 0 : v % 10))); break;
        case VF::SignedDigit:
            // The sign is '-', a space for zero, or '+'. So -3 gives "FN-3", 0 gives "FN 0" and 5
            // gives "FN+5".
            out.push_back(v < 0 ? '-' : (v == 0 ? ' ' : '+'));
            out.push_back(static_cast<char>('0' + (v < 0 ? -v : v) % 10));
            break;
        // Three bits, highest first; 5 gives "101".
        case VF::FieldBits:
            out.push_back((v & 4) ? '1' : '0');
            out.push_back((v & 2) ? '1' : '0');
            out.push_back((v & 1) ? '1' : '0');
            break;
        // 2 gives "010" and 4 gives "100"; every other value, including the initial 1, gives
        // "001".
        case VF::FilmCode: out += v == 2 ? "010" : (v == 4 ? "100" : "001"); break;
        // The value is offset from '0', so 3 gives '3', while values above 9 give characters past
        // '9'.
        case VF::RawChar: out.push_back(static_cast<char>('0' + v)); break;
    }
    return out;
}

// Reads an operand in the row's format into out and returns false for a malformed one, leaving out
// untouched. Range limits are applied by the caller, not here.
bool GeneratorModel::parseSetValue(const ParameterInfo& param, std::string_view rest, int& out) const {
    switch (param.format) {
        case VF::Digits:
            // The operand must have exactly width digits: "KV075" gives 75, while "KV75" and
            // "KV0750" are rejected.
            if (rest.size() != static_cast<std::size_t>(param.width) || !allDigits(rest)) return false;
            out = std::stoi(std::string(rest));
            return true;
        case VF::Digit:
            if (rest.size() != 1) return false;
            if (!allDigits(rest)) {
                // Magnification "auto" (0xFE): the generator keeps its current value.
                if (std::string_view(param.mnemonic) == "FLZ" && static_cast<unsigned char>(rest[0]) == 0xFE) {
                    // Stores the parameter's current value, so the set that follows leaves FLZ
                    // unchanged.
                    out = values.find(param.mnemonic)->second;
                    return true;
                }
                return false;
            }
            out = rest[0] - '0';
            return true;
        case VF::SignedDigit:
            // Accepts '+', '-' or a space, then one digit: the joined token "FN 0" has rest " 0"
            // and gives 0, and "-3" gives -3.
            if (rest.size() != 2 || (rest[0] != '+' && rest[0] != '-' && rest[0] != ' ') || !allDigits(rest.substr(1)))
                return false;
            out = (rest[1] - '0') * (rest[0] == '-' ? -1 : 1);
            return true;
        case VF::FieldBits:
            if (rest.size() != 3 || rest.find_first_not_of("01") != std::string_view::npos) return false;
            // "101" gives 4+0+1 = 5.
            out = (rest[0] - '0') * 4 + (rest[1] - '0') * 2 + (rest[2] - '0');
            return true;
        case VF::FilmCode:
            if (rest == "001")
                out = 1;
            else if (rest == "010")
                out = 2;
            else if (rest == "100")
                out = 4;
            else
                return false;
            return true;
        case VF::RawChar:
            if (rest.size() != 1) return false;
            // Any single byte is accepted and may give a value below 0 or above 9; answerToken
            // then leaves out-of-range values unapplied.
            out = static_cast<unsigned char>(rest[0]) - '0';
            return true;
    }
    return false;
}

int GeneratorModel::step(const ParameterInfo& param, int current, int delta) const {
    // Linear parameters move by delta and are clamped to the row's limits.
    if (param.steps == SK::Linear) return std::clamp(current + delta, param.minimum, param.maximum);
    std::span<const int> ladder = param.ladder;
    // Position of the current value; a value between entries counts as the gap below the next.
    auto it = std::lower_bound(ladder.begin(), ladder.end(), current);
    long pos = it - ladder.begin();
    const bool exact = it != ladder.end() && *it == current;
    long target;
    if (delta > 0)
        target = exact ? pos + delta : pos + delta - 1;
    else
        target = pos + delta;
    // Clamps to the ladder ends. A value above the top entry sits at position size, so -1 gives
    // the top entry.
    target = std::clamp<long>(target, 0, static_cast<long>(ladder.size()) - 1);
    return ladder[static_cast<std::size_t>(target)];
}

// Answers one token, or returns nullopt when the mnemonic is unknown or the operand is not
// accepted; allowLocked lets a block set bypass the prep/exposure hold.
std::optional<std::string> GeneratorModel::answerToken(std::string_view token, bool allowLocked) {
    const ParameterInfo* param = matchMnemonic(token);
    if (param == nullptr) return std::nullopt;
    std::string_view rest = token.substr(std::string_view(param->mnemonic).size());
    // A reference into the map; operator[] inserts nothing here because the constructor seeded
    // every mnemonic.
    int& current = values[param->mnemonic];
    const bool locked = param->radiography && !allowLocked && preparingOrExposing();

    // Parameters with queryMark are read with "?" ("KV?" gives "KV075"); the others are read by
    // the bare mnemonic ("ST" gives "ST002").
    if ((param->queryMark && rest == "?") || (!param->queryMark && rest.empty())) return item(param->mnemonic);

    if (rest == "+" || rest == "-" || rest == "++" || rest == "--") {
        if (param->steps == SK::None) return std::nullopt;
        // A double sign moves 5 on a linear scale or 3 ladder entries; KV 75 with "++" becomes 80.
        const int size = param->steps == SK::Linear ? 5 : 3;
        const int delta = rest == "+" ? 1 : rest == "-" ? -1 : rest == "++" ? size : -size;
        // While locked, the step is skipped, but the unchanged value is still reported.
        if (!locked) current = step(*param, current, delta);
        return item(param->mnemonic);
    }

    // Parameters that cannot be set give no reply to any other operand.
    if (!param->settable) return std::nullopt;
    int v = 0;
    if (!parseSetValue(*param, rest, v)) return std::nullopt;
    // A well-formed set arriving while locked is answered with the current value and not applied.
    if (locked) return item(param->mnemonic);

    if (param->format == VF::Digits) {
        // Digit strings are clamped ("KV200" stores 150), while selections outside the limits are
        // ignored.
        current = std::clamp(v, param->minimum, param->maximum);
    } else if (v >= param->minimum && v <= param->maximum) {
        current = v;
    }  // a selection out of range leaves the value as it is; the answer shows it
    // After a set of FLR, 0 clears FLI and any other parsed digit clears FLT.
    if (std::string_view(param->mnemonic) == "FLR") {
        values[v == 0 ? "FLI" : "FLT"] = 0;
    }
    return item(param->mnemonic);
}

// Joins the formatted items with single spaces, in the order given.
std::string GeneratorModel::join(std::initializer_list<const char*> mnemonics) const {
    std::string out;
    for (const char* m : mnemonics) {
        if (!out.empty()) out.push_back(' ');
        out += item(m);
    }
    return out;
}

// Applies every token of an "SA " block with the lock bypassed; rejected tokens are ignored
// silently. It always replies with the same ten items, whichever of them changed.
std::optional<std::string> GeneratorModel::answerBlock(std::string_view command) {
    // "SA WS1 FO0 ET1 FI000 FS001 FN 0 KV000 MA00000 MS01000 MX00000"
    if (refuseTechnique) return std::string("EL064");
    // Skips the three characters "SA ".
    std::vector<std::string_view> parts = tokens(command.substr(3));
    for (std::string_view token : parts) answerToken(token, true);
    return join({"WS", "ET", "FO", "FI", "FS", "FN", "KV", "MA", "MS", "MX"});
}

std::optional<std::string> GeneratorModel::answer(std::string_view command) {
    // These report commands must match exactly; each returns a fixed group of items.
    if (command == "RR") return join({"KV", "MA", "MS", "MX"});
    if (command == "RS") return join({"TU", "WS", "FO", "ET", "FI", "FS", "FN", "HE"});
    if (command == "RF") return join({"FLK", "FLM", "FLI", "FLT", "FLS", "FLF", "FLA", "FLZ", "FLD", "FDR"});
    if (command.substr(0, 3) == "SA ") return answerBlock(command);

    std::string out;
    // Each token is answered in turn and unanswered tokens are dropped. For example, "KV" alone
    // reaches the set path, fails to parse and adds nothing; if no token yields a reply, the whole
    // command gets nullopt.
    for (std::string_view token : tokens(command)) {
        std::optional<std::string> one = answerToken(token, false);
        if (!one) continue;
        if (!out.empty()) out.push_back(' ');
        out += *one;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string GeneratorModel::recordExposure(int milliseconds) {
    const int ms = std::max(milliseconds, 0);
    // The products are computed in long long so that a large ms or MA cannot overflow int before
    // the cap to 99999.
    const long long postTime = std::min<long long>(static_cast<long long>(ms) * 10, 99999);
    // With MA 10000 and 1000 ms, post-mAs is 10000 and AT is 10000.
    const long long postMas = std::min<long long>(static_cast<long long>(values["MA"]) * ms / 1000, 99999);
    values["AT"] = static_cast<int>(postTime);
    values["AP"] = static_cast<int>(postMas);
    values["AET"] = static_cast<int>(postTime);
    // SEC wraps from 99999 back to 0.
    values["SEC"] = (values["SEC"] + 1) % 100000;
    // Each exposure adds 1 plus KV times post-mAs over 20000. With KV 75 and post-mAs 10000 that
    // is 1+37 = 38; the total is then capped at 100.
    const long long heat = values["HE"] + 1 + static_cast<long long>(values["KV"]) * postMas / 20000;
    values["HE"] = static_cast<int>(std::min<long long>(heat, 100));
    return join({"AT", "AP"});
}

void GeneratorModel::addFluoroTime(int milliseconds) {
    // The remainder carries sub-100 ms time between calls. Three calls of 40 ms total 120, which
    // adds 1 to FLI and FLT and leaves 20.
    fluoroRemainderMs += milliseconds;
    const int tenths = fluoroRemainderMs / 100;
    fluoroRemainderMs %= 100;
    values["FLI"] = std::min(values["FLI"] + tenths, 99999);
    values["FLT"] = std::min(values["FLT"] + tenths, 99999);
    fluoroHeatMs += milliseconds;
    // Every accumulated 10000 ms adds 1 to HE, up to 100; the loop also handles one call that
    // spans several such periods.
    while (fluoroHeatMs >= 10000) {
        fluoroHeatMs -= 10000;
        values["HE"] = std::min(values["HE"] + 1, 100);
    }
}

}  // namespace kestro::sim
