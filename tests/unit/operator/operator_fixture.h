#pragma once
// A loaded library whose serial link is one end of an in-memory pair; the test answers
// as the generator on the other end from a script of command texts. A helper thread
// runs the link's parser the way the reader thread would, and a message window collects
// the notifications.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kestro/kestro.h>

#include "api/app.h"
#include "data/step_tables.h"
#include "memory_pair.h"
#include "temp_host.h"

namespace kestro::test {

// The frame the link sends for a command text: the text, ETX, the 8-bit sum.
inline std::string commandFrame(const std::string& text) { return textOf(message(text)); }

class OperatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.standardLayout("", "[Communication]\r\nCommunication Type=1\r\n");
        ASSERT_EQ(theApp().InitInstance(), 1);
        link = g_pCommProtocol;
        ASSERT_NE(link, nullptr);
        data = link->m_pData;
        link->setTransport(&pair.library());
        window = KestroCreateMessageWindow();
        IO_SetMsghWnd(window);
        steps::chooseMaTable(0);
        parser = std::thread([this] {
            while (!stopParser) link->ReceiveAndProcess();
        });
    }

    void TearDown() override {
        stopParser = true;
        pair.close();
        if (parser.joinable()) parser.join();
        theApp().ExitInstance();
        if (window) KestroDestroyMessageWindow(window);
        steps::chooseMaTable(0);
    }

    // Command text of a well-formed frame -> message texts the generator answers with
    // (a damaged frame is not understood, as by a generator). Empty: no answers.
    using Script = std::function<std::vector<std::string>(const std::string& command)>;
    void script(Script script) {
        if (!script) return generator.setAnswer(nullptr);
        generator.setAnswer([script](const Bytes& frame) {
            Bytes replies;
            std::string text;
            if (messageText(frame, &text))
                for (const std::string& reply : script(text)) {
                    const Bytes m = message(reply);
                    replies.insert(replies.end(), m.begin(), m.end());
                }
            return replies;
        });
    }
    // The generator answers `command` with `replies` and stays silent otherwise.
    void answer(const std::string& command, std::vector<std::string> replies) {
        script([command, replies](const std::string& text) {
            return text == command ? replies : std::vector<std::string>{};
        });
    }
    void silence() {
        script([](const std::string&) { return std::vector<std::string>{}; });
    }

    // The frames the link wrote so far, and their command texts (a frame without its
    // two last bytes).
    std::vector<std::string> frames() const {
        std::vector<std::string> out;
        for (const Bytes& frame : generator.frames()) out.push_back(textOf(frame));
        return out;
    }
    std::vector<std::string> commands() const {
        std::vector<std::string> texts;
        for (const std::string& frame : frames())
            texts.push_back(frame.size() >= 2 ? frame.substr(0, frame.size() - 2) : frame);
        return texts;
    }

    // Notifications posted so far, as (wParam, lParam), oldest first.
    std::vector<std::pair<std::uintptr_t, std::intptr_t>> notifications() {
        std::vector<std::pair<std::uintptr_t, std::intptr_t>> out;
        KestroMessage message{};
        while (KestroGetMessage(window, &message, 0) == 1) out.emplace_back(message.wParam, message.lParam);
        return out;
    }

    TempHost host;
    MemoryPair pair;
    MemoryPair::End& generator = pair.peer();
    CCommProtocol* link = nullptr;
    GeneratorData* data = nullptr;
    HWND window = nullptr;
    std::atomic<bool> stopParser{false};
    std::thread parser;
};

}  // namespace kestro::test
