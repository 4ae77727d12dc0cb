// The simulator's whole data set: feature bits reported in the compatibility answer, and
// every data-bag record saved to and loaded from a text file.
//
// File format (one item a line, '#' starts a comment):
//   features HEX             or   features stored
//   bag INDEX SELECTOR DATA  SELECTOR and DATA in hex without blanks, "-" for no selector
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "kestro_sim/simulator.h"

namespace kestro::sim {

namespace {

constexpr std::uint8_t kCompatibleInformation = 22;
// The largest data set file taken. A data set holds each record a host has touched once,
// in hex: everything an export reads is about twice the 280 KB export file, far below
// this. A larger file is not a data set (and is not read).
constexpr std::size_t kDataSetSizeLimit = 16u << 20;

std::string hexWord(const Bytes& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

bool parseHexWord(const std::string& text, Bytes& out) {
    out.clear();
    if (text == "-") return true;
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        std::istringstream in(text.substr(i, 2));
        if (!(in >> std::hex >> value) || !in.eof()) return false;
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

bool fail(std::string* error, std::string why) {
    if (error) *error = std::move(why);
    return false;
}

// Closes a descriptor on every way out.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads a data set file: opened without waiting (a FIFO with no writer, a device), refused
// unless it is a regular file no larger than kDataSetSizeLimit, and read at most that far
// (a file growing meanwhile is refused too). Nothing else is read.
bool readDataSetFile(const std::string& path, std::string& text, std::string* error) {
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) return fail(error, "cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return fail(error, "cannot read " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(error, path + " is not a regular file");
    if (st.st_size > static_cast<off_t>(kDataSetSizeLimit))
        return fail(error, path + " is larger than a data set (" + std::to_string(kDataSetSizeLimit) + " bytes)");
    text.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(error, "cannot read " + path + ": " + std::strerror(errno));
        if (n == 0) return true;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kDataSetSizeLimit)
            return fail(error, path + " is larger than a data set (" + std::to_string(kDataSetSizeLimit) + " bytes)");
    }
}

bool writeAll(int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void Simulator::setFeatures(std::optional<std::uint8_t> bits) {
    std::lock_guard lock(m);
    featureBits = bits;
}

std::optional<std::uint8_t> Simulator::features() const {
    std::lock_guard lock(m);
    return featureBits;
}

// Entry 0 of the compatibility answer carries the feature bits in its byte 2.
void Simulator::applyFeaturesLocked(std::uint8_t index, std::span<const std::uint8_t> request,
                                    BagAnswer& answer) const {
    if (!featureBits || index != kCompatibleInformation || answer.kind != BagAnswerKind::Reply) return;
    if (request.size() < 3 || request[1] != 0 || request[2] != 0 || answer.data.size() < 3) return;
    answer.data[2] = *featureBits;
}

bool Simulator::saveDataSet(const std::string& path, std::string* error) const {
    std::ostringstream out;
    {
        std::lock_guard lock(m);
        out << "# kestro-sim data set\n";
        if (featureBits)
            out << "features " << hexWord(Bytes{*featureBits}) << "\n";
        else
            out << "features stored\n";
        for (const auto& [key, data] : bags.allRecords())
            out << "bag " << key.first << ' ' << (key.second.empty() ? "-" : hexWord(key.second)) << ' '
                << hexWord(data) << "\n";
    }
    // Written beside the target and renamed over it: a crash never leaves half a data set.
    // Only a regular file (or none) is replaced, and the temporary is opened without
    // waiting and without following a link, so a FIFO or a device in the way is refused.
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode))
        return fail(error, path + " is not a regular file");
    const std::string temporary = path + ".tmp";
    {
        FileDescriptor file{::open(
            temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644)};
        struct stat st {};
        if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
            return fail(error, "cannot write " + temporary);
        if (!writeAll(file.fd, out.str())) {
            std::remove(temporary.c_str());
            return fail(error, "cannot write " + temporary);
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return fail(error, "cannot replace " + path);
    }
    return true;
}

bool Simulator::loadDataSet(const std::string& path, std::string* error) {
    std::string text;
    if (!readDataSetFile(path, text, error)) return false;
    std::istringstream file(text);
    DataBagStore::RecordMap records;
    bool anyItem = false;
    std::optional<std::uint8_t> bits;
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream in(line);
        std::string word;
        if (!(in >> word) || word.front() == '#') continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        anyItem = true;
        if (word == "features") {
            std::string value;
            Bytes b;
            if (!(in >> value)) return fail(error, where + "features needs HEX or stored");
            if (value == "stored")
                bits.reset();
            else if (parseHexWord(value, b) && b.size() == 1)
                bits = b[0];
            else
                return fail(error, where + "bad feature bits " + value);
            continue;
        }
        if (word != "bag") return fail(error, where + "unknown item " + word);
        int index = 0;
        std::string selectorText, dataText;
        Bytes selector, data;
        if (!(in >> index >> selectorText >> dataText) || !parseHexWord(selectorText, selector) ||
            !parseHexWord(dataText, data))
            return fail(error, where + "expected: bag INDEX SELECTOR DATA");
        const BagLayout* layout = findBagLayout(index);
        if (!layout || selector.size() != layout->selectorBytes || data.size() != layout->replyLength)
            return fail(error, where + "record does not fit bag " + std::to_string(index));
        records[{index, selector}] = data;
    }
    // A saved data set always has its features line: a file without a single item is not
    // one, and loading it would put every record back to its default.
    if (!anyItem) return fail(error, path + " holds no data set");
    std::lock_guard lock(m);
    bags.replaceAll(std::move(records));
    featureBits = bits;
    return true;
}

bool Simulator::dataSetControl(const std::vector<std::string>& words, std::string& reply) {
    std::vector<std::string> w = words;
    for (std::size_t i = 0; i < w.size() && i < 2; ++i)
        for (char& c : w[i]) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto ok = [&](const std::string& msg) {
        reply = msg.empty() ? "OK" : "OK " + msg;
        return true;
    };
    auto err = [&](const std::string& msg) {
        reply = "ERR " + msg;
        return false;
    };
    if (w[0] == "features") {
        if (w.size() == 1) {
            const auto bits = features();
            return ok(bits ? hexWord(Bytes{*bits}) : "stored");
        }
        Bytes b;
        if (w.size() == 2 && (w[1] == "off" || w[1] == "stored"))
            setFeatures(std::nullopt);
        else if (w.size() == 2 && parseHexWord(w[1], b) && b.size() == 1)
            setFeatures(b[0]);
        else
            return err("usage: features [HEX|off]");
        return ok("");
    }
    if (w.size() != 3 || (w[1] != "save" && w[1] != "load")) return err("usage: data save FILE | data load FILE");
    std::string why;
    const bool done = w[1] == "save" ? saveDataSet(w[2], &why) : loadDataSet(w[2], &why);
    return done ? ok("") : err(why);
}

}  // namespace kestro::sim
