/*
 * Renders what commands report: either aligned text lines on the text stream or, with json_ set,
 * members of one Json document that finish prints. field, quantity and group share the label
 * column from padLabel; say and notification append to lists in the document. fail always writes
 * to the error stream and also records the error in the document. reset clears the document
 * between commands that run on one Output.
 */
#include "output.h"

#include "file_check.h"
#include "notifications.h"

namespace kestro::cli {

Json Quantity::json() const {
    Json j = Json::object();
    j.set("value", Json::number(value, decimals));
    j.set("unit", Json::string(unit));
    return j;
}

std::string Quantity::text() const {
    char buf[64];
    // Example: value 12.5 with 1 decimal gives "12.5", then "12.5 mA"; the unit "%" is joined
    // without a space, as in "80%".
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return unit.empty() ? std::string(buf) : std::string(buf) + (unit == "%" ? "" : " ") + unit;
}

std::string padLabel(const std::string& label) {
    std::string s = label;
    // Shorter labels are padded to 18 columns; longer ones get one space, so a value never touches
    // its label.
    if (s.size() < 18)
        s.resize(18, ' ');
    else
        s.push_back(' ');
    return s;
}

Output::Output(bool json, std::FILE* text, std::FILE* errors) : json_(json), text_(text), errors_(errors) {}

void Output::line(const std::string& s) {
    std::fputs(s.c_str(), text_);
    std::fputc('\n', text_);
    // Flushes every line, so a reader on a pipe gets each line as it is written.
    std::fflush(text_);
}

void Output::field(const std::string& key, const std::string& label, Json value, const std::string& text) {
    if (json_)
        doc_.set(key, std::move(value));
    else
        line(padLabel(label) + text);
}

void Output::quantity(const std::string& label, const Quantity& q) { field(q.key, label, q.json(), q.text()); }

void Output::group(const std::string& key, const std::string& label, const std::vector<Quantity>& values) {
    if (json_) {
        Json g = Json::object();
        for (const Quantity& q : values) g.set(q.key, q.json());
        doc_.set(key, std::move(g));
        return;
    }
    std::string s = padLabel(label);
    for (std::size_t i = 0; i < values.size(); ++i) s += (i ? "  " : "") + values[i].text();
    line(s);
}

void Output::say(const std::string& s) {
    if (json_)
        doc_.member("messages").push(Json::string(s));
    else
        line(s);
}

void Output::notification(uintptr_t w, intptr_t l, const std::string& errorText) {
    const std::string meaning = notificationMeaning(w, l);
    if (json_) {
        Json n = Json::object();
        n.set("wParam", Json::integer(static_cast<long long>(w)));
        n.set("lParam", Json::integer(static_cast<long long>(l)));
        n.set("meaning", Json::string(meaning));
        if (notificationCarriesError(w)) n.set("text", Json::string(errorText));
        // When streaming, each notification is printed at once as its own one-line document
        // instead of waiting for finish.
        if (streaming_) {
            Json doc = Json::object();
            doc.set("notification", std::move(n));
            line(doc.dump());
        } else {
            doc_.member("notifications").push(std::move(n));
        }
        return;
    }
    std::string s = "notification (" + std::to_string(w) + ", " + std::to_string(l) + "): " + meaning;
    if (notificationCarriesError(w) && !errorText.empty()) s += ": " + errorText;
    line(s);
}

int Output::fail(int exitCode, const std::string& message) {
    // A message may quote a file name or a reply: nothing in it reaches the terminal as a
    // control byte.
    std::fprintf(errors_, "kestro: %s\n", escapeControlBytes(message).c_str());
    std::fflush(errors_);
    // The document keeps the message as given; only the copy on standard error is escaped.
    if (json_) doc_.set("error", Json::string(message));
    return exitCode;
}

void Output::finish(int exitCode) {
    // Text output prints nothing at the end; only the JSON document needs closing.
    if (!json_) return;
    doc_.set("exit", Json::integer(exitCode));
    line(doc_.dump());
}

void Output::reset() { doc_ = Json::object(); }

}  // namespace kestro::cli
