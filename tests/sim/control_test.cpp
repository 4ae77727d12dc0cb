// The control language: parsing, replies and effects.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "kestro_sim/control_verbs.h"

#include "sim_fixture.h"

namespace kestro::sim::test {
namespace {

// Fixture for the control-line tests; it adds the run helper on top of SimFixture's simulator and
// library side.
class SimControl : public SimFixture {
protected:
    // Sends one control line through sim->control. It checks that the boolean result matches
    // expectOk and that the reply starts with "OK" on success or "ERR" on refusal. It returns the
    // whole reply so callers can compare its text; a failure prints the line together with its
    // reply.
    std::string run(std::string_view line, bool expectOk = true) {
        std::string reply;
        EXPECT_EQ(sim->control(line, &reply), expectOk) << line << " -> " << reply;
        // The prefix length follows the expected outcome, 2 characters for "OK" and 3 for "ERR",
        // so a reply starting "ERR" fails here under expectOk=true even if control returned true.
        EXPECT_EQ(reply.substr(0, expectOk ? 2 : 3), expectOk ? "OK" : "ERR") << line << " -> " << reply;
        return reply;
    }
};

TEST_F(SimControl, MalformedLinesAreRefusedWithAReason) {
    // Each line is an unknown verb, a verb missing its argument, a word where a number is wanted,
    // a number out of range, or a word outside a verb's accepted set; every one must be refused.
    const char* bad[] = {"bogus",
                         "set kv",
                         "set kv eighty",
                         "set nothing 1",
                         "get",
                         "state x",
                         "state 1000",
                         "expose 0",
                         "expose 1 2",
                         "fluoro maybe",
                         "error 1000",
                         "warning",
                         "send",
                         "raw zz",
                         "raw",
                         "fault gremlins on",
                         "fault silence maybe",
                         "fault slow -5",
                         "fault split on x",
                         "fault drop twice",
                         "nak sometimes",
                         "echo-timeout",
                         "strict perhaps",
                         "bag get 99",
                         "bag put 8 01 02",
                         "bag fetch 6",
                         "log x",
                         "wait x"};
    for (const char* line : bad) run(line, false);
    // The text of two refusals is pinned: an unknown value name is named back, and an unknown verb
    // is named back with a pointer to help.
    EXPECT_EQ(run("set nothing 1", false), "ERR unknown value nothing");
    EXPECT_EQ(run("bogus", false), "ERR unknown command bogus (try help)");
    // Nothing of that reached the line.
    EXPECT_TRUE(lib->staysQuiet());
}

TEST_F(SimControl, ValuesStatesAndSettings) {
    // Empty lines and lines starting with '#' are accepted with a bare "OK", so a script of
    // control lines may carry blank lines and comments.
    EXPECT_EQ(run(""), "OK");
    EXPECT_EQ(run("# a comment"), "OK");
    EXPECT_EQ(run("help").substr(0, 12), "OK commands:");
    // Verbs and value names ignore case: "get KV" reads what "set kv" wrote, and "SET Heat" writes
    // the value the API reads as "HE".
    run("set kv 80");
    EXPECT_EQ(run("get KV"), "OK 80");
    run("SET Heat 42");
    EXPECT_EQ(sim->value("HE"), 42);
    EXPECT_EQ(run("get mas"), "OK 100");
    // state sets what the ST query reports on the wire, zero-padded to three digits: 12 answers as
    // ST012, and the heat value 42 as HE042.
    run("state 12");
    EXPECT_EQ(sim->state(), 12);
    EXPECT_EQ(ask("ST"), "ST012");
    EXPECT_EQ(ask("HE?"), "HE042");

    // "fault slow N" sets the reply delay in ms and "off" returns it to 0; "fault split on N"
    // turns split on with a gap of N ms.
    run("fault slow 50");
    EXPECT_EQ(sim->faults().slow, milliseconds(50));
    run("fault slow off");
    EXPECT_EQ(sim->faults().slow, milliseconds(0));
    run("fault split on 7");
    EXPECT_TRUE(sim->faults().split);
    EXPECT_EQ(sim->faults().splitGap, milliseconds(7));
    // drop and nak take a mode word. The bare "nak" verb writes the same setting as "fault nak",
    // so "nak once" replaces the All set just before.
    run("fault drop once");
    EXPECT_EQ(sim->faults().drop, DropMode::Once);
    run("fault nak all");
    EXPECT_EQ(sim->faults().nak, NakMode::All);
    run("nak once");
    EXPECT_EQ(sim->faults().nak, NakMode::Once);
    run("fault garbage on");
    run("fault bad-checksum on");
    run("fault silence on");
    FaultSettings f = sim->faults();
    EXPECT_TRUE(f.garbage && f.badChecksum && f.silence);
    // The faults reply puts every setting on one line in a fixed order, with the line state last.
    EXPECT_EQ(run("faults"),
              "OK silence=on bad-checksum=on garbage=on slow=0 split=on split-gap=7 drop=once nak=once line=up");
    // "fault clear" turns off every flag and resets the drop and nak modes to Off.
    run("fault clear");
    f = sim->faults();
    EXPECT_FALSE(f.garbage || f.badChecksum || f.silence || f.split);
    EXPECT_EQ(f.drop, DropMode::Off);
    EXPECT_EQ(f.nak, NakMode::Off);

    // With refuse-technique on, a full technique command starting with SA is answered with the
    // warning EL064.
    run("refuse-technique on");
    EXPECT_EQ(ask("SA WS1 FO1 ET2 FI101 FS010 FN-3 KV081 MA00100 MS00016 MX00100"), "EL064");

    // quit only raises a flag the host reads through quitRequested; the simulator still answers
    // "OK bye".
    EXPECT_FALSE(sim->quitRequested());
    EXPECT_EQ(run("quit"), "OK bye");
    EXPECT_TRUE(sim->quitRequested());
}

TEST_F(SimControl, MessagesErrorsAndRawBytesGoOnTheWire) {
    // send frames its argument unchanged as one text unit, spaces included. error and warning send
    // ER and EL with the number padded to three digits, so 7 becomes EL007.
    run("send KV080");
    EXPECT_EQ(lib->nextMessage(), "KV080");
    run("send MC00100 FC00200");
    EXPECT_EQ(lib->nextMessage(), "MC00100 FC00200");
    run("error 220");
    EXPECT_EQ(lib->nextMessage(), "ER220");
    run("warning 7");
    EXPECT_EQ(lib->nextMessage(), "EL007");
    // raw writes the given hex bytes as they stand and replies with their count; 06 and 15 reach
    // the library as an Ack unit, then a Nak unit.
    EXPECT_EQ(run("raw 06 15"), "OK 2 bytes");
    auto u = lib->next();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->kind, GenUnit::Kind::Ack);
    u = lib->next();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->kind, GenUnit::Kind::Nak);
}

TEST_F(SimControl, ExposureAndItsHandshakeReport) {
    // An echo timeout of 20 ms with strict off makes the exposure run every step without waiting,
    // so each step is reported as no-echo. expose returns at once, and wait blocks up to 5000 ms
    // for the end.
    run("echo-timeout 20");
    run("strict off");
    EXPECT_EQ(run("expose 30"), "OK expose 30 ms");
    std::string reply = run("wait 5000");
    EXPECT_EQ(reply.substr(0, 22), "OK expose completed PR") << reply;
    EXPECT_NE(reply.find("PR1=no-echo"), std::string::npos) << reply;
    EXPECT_NE(reply.find("PR0=no-echo"), std::string::npos) << reply;
    // handshake repeats the report of the last handshake, so it matches what wait returned.
    EXPECT_EQ(run("handshake"), reply);
    // AT00300 is 30 ms in tenths of ms. AP00030 is 30 ms times the default MA of 1000 tenths of
    // mA, which gives 3 mAs, written in tenths as 30.
    for (const char* m : {"PR1", "PR2", "XR1", "XR0", "AT00300 AP00030", "PR0"}) EXPECT_EQ(lib->nextMessage(), m);

    // A second "fluoro on" is refused while the first fluoroscopy still runs.
    run("he-period 20");
    run("echo-timeout 1000");
    run("fluoro on");
    EXPECT_EQ(lib->nextMessage(), "FLP1");
    run("fluoro on", false);  // already running
}

TEST_F(SimControl, DataBagsLogAndStatistics) {
    // bag get prints the reply to index 6, record 1, as hex. Its 26 bytes take 26*3-1 = 77
    // characters with single spaces, which makes 80 with "OK ".
    std::string record = run("bag get 6 1");
    EXPECT_EQ(record.size(), 3u + 26u * 3u - 1u);  // "OK " and 26 bytes as "XX "
    // Byte 0 is the receptor selected (1) and byte 1 shows it enabled.
    EXPECT_EQ(record.substr(0, 8), "OK 01 01");

    // The first byte given, 02, is the selector. The record is then read back through the API with
    // selector {2}, and over the wire with the read request 01 02.
    run("bag put 8 02 04 07 00 00 00 00 00 00 00");
    EXPECT_EQ(hex(*sim->bagRecord(8, {2})), "02 04 07 00 00 00 00 00 00 00");
    lib->sendBag(8, {0x01, 0x02});
    auto u = lib->nextReal();
    ASSERT_TRUE(u);
    EXPECT_EQ(hex(u->data), "02 04 07 00 00 00 00 00 00 00");

    lib->sendCommand("KV?");
    EXPECT_EQ(lib->nextMessage(), "KV075");
    std::string log = run("log 1");
    // log lists each received unit with its raw bytes in brackets and what happened to it; "log 1"
    // shows only the latest.
    EXPECT_NE(log.find("KV? [4B 56 3F 03 E3] answered"), std::string::npos) << log;
    std::string stats = run("stats");
    // Only units the library sent count as received here: the bag read and the KV? command. The
    // control-line "bag get" and "bag put" are not counted.
    EXPECT_NE(stats.find("received=2 commands=1 bags=1"), std::string::npos) << stats;
    // clear empties the log, so it then reports 0 units.
    run("clear");
    EXPECT_EQ(run("log"), "OK 0 units");
}

TEST_F(SimControl, RecordsKeepTheLatestUnitsAndCountTheOnesDropped) {
    // The records grew with every unit and frame for as long as the simulator ran.
    EXPECT_EQ(sim->logCapacity(), SimulatorOptions::kDefaultLogCapacity);
    // The capacity bounds both the received-unit record and the sent-frame record. After 20
    // queries each keeps 8 (KV072 to KV079), and 20 - 8 = 12 of each are counted as forgotten.
    EXPECT_EQ(run("log-capacity 8"), "OK 8");
    for (int kv = 60; kv < 80; ++kv) EXPECT_EQ(ask("KV0" + std::to_string(kv)), "KV0" + std::to_string(kv));
    const std::vector<ReceivedUnit> units = sim->received();
    ASSERT_EQ(units.size(), 8u);
    EXPECT_EQ(units.front().unit.text, "KV072");
    EXPECT_EQ(units.back().unit.text, "KV079");
    // seq keeps counting through dropped units, so the kept ones stay consecutive: 8 units span 7.
    EXPECT_EQ(units.back().seq - units.front().seq, 7u);
    const std::vector<SentFrame> frames = sim->sent();
    ASSERT_EQ(frames.size(), 8u);
    EXPECT_EQ(frames.back().what, "KV079");
    SimCounters c = sim->counters();
    EXPECT_EQ(c.unitsReceived, 20u);
    EXPECT_EQ(c.unitsForgotten, 12u);
    EXPECT_EQ(c.framesForgotten, 12u);
    EXPECT_NE(run("stats").find("units-forgotten=12 frames-forgotten=12"), std::string::npos);
    // The log header states how many units were forgotten; its first 37 characters cover the
    // header and its newline.
    EXPECT_EQ(run("log 1").substr(0, 37), "OK 1 units (12 older ones forgotten)\n");
    // countCommand counts only what the record still holds.
    EXPECT_EQ(sim->countCommand("KV060"), 0u);  // dropped from the record
    EXPECT_EQ(sim->countCommand("KV075"), 1u);

    // A smaller capacity drops at once; a larger one keeps what is there and more.
    EXPECT_EQ(run("log-capacity 3"), "OK 3");
    // Shrinking to 3 drops 5 more at once, so the forgotten count goes from 12 to 17.
    EXPECT_EQ(sim->received().size(), 3u);
    EXPECT_EQ(sim->counters().unitsForgotten, 17u);
    // Growing to 100 keeps the 3 units and adds the 10 queries, giving 13, with nothing more
    // forgotten.
    sim->setLogCapacity(100);
    for (int i = 0; i < 10; ++i) ask("KV?");
    EXPECT_EQ(sim->received().size(), 13u);
    EXPECT_EQ(sim->counters().unitsForgotten, 17u);
    // Zero and non-numbers are refused. With no argument the verb reports the current bound, still
    // 100.
    run("log-capacity 0", false);
    run("log-capacity x", false);
    EXPECT_EQ(run("log-capacity"), "OK 100");
}

TEST_F(SimControl, RepliesAreOneLineWhateverBytesTheCommandHolds) {
    // An error echoes the command: a NUL, CR, LF or escape sequence in it is written as \xNN.
    for (const auto& [line, wanted] : std::vector<std::pair<std::string, std::string>>{
             {std::string("bo\0gus", 6), "ERR unknown command bo\\x00gus (try help)"},
             {"a\x01\x02"
              "b",
              "ERR unknown command a\\x01\\x02b (try help)"},
             {"get \x1B]0;title\x07", "ERR unknown value \\x1B]0;title\\x07"},
             {"set kv\x7F 5", "ERR unknown value kv\\x7F"}}) {
        // Every byte outside printable ASCII, DEL 0x7F included, is written as \x with two
        // uppercase hex digits; printable text stays as it is, so the reply stays on one line.
        EXPECT_EQ(run(line, false), wanted);
    }
}

TEST_F(SimControl, DisconnectAndReconnectReportTheNewLine) {
    // "fault disconnect" hangs up the line. reconnect answers "OK PTY " followed by the path of
    // the new line, and the test opens that path as a fresh library side.
    run("fault disconnect");
    EXPECT_TRUE(lib->waitHangUp());
    EXPECT_NE(run("faults").find("line=down"), std::string::npos);
    std::string reply = run("reconnect");
    ASSERT_EQ(reply.substr(0, 7), "OK PTY ");
    lib = std::make_unique<LibrarySide>(reply.substr(7));
    ASSERT_TRUE(lib->isOpen());
    EXPECT_EQ(ask("KV?"), "KV075");
}

// The first word of every command a row of README.md's command table names (the code
// spans of its first cell: "`quit` / `exit`" names quit and exit).
std::set<std::string> readmeVerbs(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::set<std::string> verbs;
    std::string line;
    bool inTable = false;
    while (std::getline(in, line)) {
        // Rows are read only after the header row. The separator row is skipped, and the table
        // ends at the first line that is empty or does not start with '|'.
        if (line.rfind("| Command | Effect |", 0) == 0) {
            inTable = true;
            continue;
        }
        if (!inTable || line.rfind("|---", 0) == 0) continue;
        if (line.empty() || line[0] != '|') break;
        // The first cell ends at the first '|' that is not written "\|".
        std::size_t end = 1;
        while (end < line.size() && !(line[end] == '|' && line[end - 1] != '\\')) ++end;
        const std::string cell = line.substr(1, end - 1);
        // Each pair of backticks makes one code span, and only the span's first word is kept:
        // "`quit` / `exit`" gives quit and exit. An unmatched backtick ends the scan of that cell.
        for (std::size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
            const std::size_t close = cell.find('`', open + 1);
            if (close == std::string::npos) break;
            std::istringstream words(cell.substr(open + 1, close - open - 1));
            std::string verb;
            if (words >> verb) verbs.insert(verb);
            open = close + 1;
        }
    }
    // If the file cannot be opened, the EXPECT above fails and the set comes back empty, which the
    // caller's ASSERT stops on.
    return verbs;
}

// Each verb in controlVerbs must appear once and have non-empty help. Once "can" is removed, the
// README set and the table must agree both ways.
TEST(SimControlTable, TheReadmeListsExactlyTheVerbsOfTheTable) {
    std::set<std::string> documented = readmeVerbs(KESTRO_SIM_README);
    ASSERT_FALSE(documented.empty());
    // "can ..." lines are answered by the CAN face before they reach the simulator.
    EXPECT_EQ(documented.erase("can"), 1u);
    std::set<std::string> table;
    for (const ControlVerb& v : controlVerbs()) {
        EXPECT_TRUE(table.insert(v.verb).second) << "twice in the table: " << v.verb;
        EXPECT_NE(*v.help, '\0') << v.verb;
    }
    for (const std::string& verb : documented) EXPECT_TRUE(table.count(verb)) << "README only: " << verb;
    for (const std::string& verb : table) EXPECT_TRUE(documented.count(verb)) << "table only: " << verb;
}

TEST(SimControlTable, HelpListsTheTableAndExplainsOneVerb) {
    // A simulator with default options, built outside the fixture, is enough to ask for help.
    Simulator sim{SimulatorOptions{}};
    std::string reply;
    ASSERT_TRUE(sim.control("help", &reply));
    for (const ControlVerb& v : controlVerbs()) {
        // Each verb appears in the help reply as its name, followed by a space and its synopsis
        // when it has one; the whole reply has no newline.
        const std::string entry = *v.synopsis ? std::string(v.verb) + " " + v.synopsis : v.verb;
        EXPECT_NE(reply.find(entry), std::string::npos) << entry;
    }
    EXPECT_EQ(reply.find('\n'), std::string::npos);
    // "help VERB" answers that verb's synopsis and help text, with the verb matched without regard
    // to case.
    ASSERT_TRUE(sim.control("HELP State", &reply));
    EXPECT_EQ(reply, "OK state N: set the generator state (0..999) that ST reports");
    EXPECT_FALSE(sim.control("help bogus", &reply));
    EXPECT_EQ(reply, "ERR unknown command bogus (try help)");
    // findControlVerb ignores case and returns the same entry for both spellings; "can" has no
    // entry.
    EXPECT_EQ(findControlVerb("LOG-Capacity"), findControlVerb("log-capacity"));
    EXPECT_EQ(findControlVerb("can"), nullptr);
}

}  // namespace
}  // namespace kestro::sim::test
