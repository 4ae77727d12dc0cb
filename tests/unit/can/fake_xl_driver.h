/*
 * Records and scripts calls of the XL driver API for CAN tests. api() points the shared current()
 * pointer at this object and fills an xl::Api table with static functions, each reading or writing
 * that object's members. The position of a channel in hardware is both its mask bit (1 << i) and
 * the value setApplConfig stores in the registry, which getApplConfig resolves back to type, index
 * and channel. Every call except xlReceive and waitForEvent appends one formatted line to calls,
 * so tests can compare the exact sequence and arguments, while the status fields make chosen calls
 * fail. api() must run before any static function, since they all dereference current().
 */
#pragma once
// A stand-in for the vendor's XL driver: a hardware configuration of our choosing, an
// application registry, and a record of every call with its arguments.

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "transport/can_xl_api.h"

namespace kestro::test {

struct FakeXl {
    // One hardware channel; can selects which of two capability words getDriverConfig reports for
    // it.
    struct Channel {
        unsigned hwType, hwIndex, hwChannel;
        bool can;
    };
    // A channel's position here is its identity: the bit of its mask and the value held in
    // registered.
    std::vector<Channel> hardware;
    // Application channel -> hardware channel index (the driver's registry).
    std::vector<int> registered;
    // One line per call, in call order, with the arguments as text; xlReceive and waitForEvent add
    // nothing.
    std::vector<std::string> calls;
    // One entry per xlCanTransmit call, holding copies of the *count events passed in.
    std::vector<std::vector<xl::XLevent>> transmitted;
    std::deque<xl::XLevent> rxQueue;
    // Returned after the events are recorded, so a failing transmit still shows up in transmitted.
    xl::XLstatus transmitStatus = 0;
    xl::XLstatus deactivateStatus = 0;
    xl::XLstatus receiveStatus = 0;  // when not 0, every xlReceive fails with it
    // Returned by xlOpenDriver; the call is logged whatever this status is.
    xl::XLstatus openDriverStatus = 0;

    // One pointer shared by every static function, null until api() sets it; only the FakeXl whose
    // api() ran last is served.
    static FakeXl*& current() {
        static FakeXl* instance = nullptr;
        return instance;
    }
    static void log(std::string line) { current()->calls.push_back(std::move(line)); }
    // Uppercase without padding, e.g. 4 gives "0x4" and 255 gives "0xFF", the forms tests compare
    // against in calls.
    static std::string hex(std::uint64_t v) {
        char b[24];
        std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
        return b;
    }
    // The first matching entry i gives bit i: with entries 1/0/0, 1/0/1, 1/0/2, the triple 1/0/2
    // yields 0x4; no match yields 0. Nothing is logged here.
    static xl::XLaccess maskOf(unsigned type, unsigned index, unsigned channel) {
        const auto& hw = current()->hardware;
        for (std::size_t i = 0; i < hw.size(); ++i)
            if (hw[i].hwType == type && hw[i].hwIndex == index && hw[i].hwChannel == channel) return 1ull << i;
        return 0;
    }

    static xl::XLstatus openDriver() {
        log("xlOpenDriver");
        return current()->openDriverStatus;
    }
    // Reports every hardware entry with type, index and channel narrowed to 8 bits; always
    // succeeds.
    static xl::XLstatus getDriverConfig(xl::XLdriverConfig* config) {
        log("xlGetDriverConfig");
        const auto& hw = current()->hardware;
        config->channelCount = static_cast<std::uint32_t>(hw.size());
        for (std::size_t i = 0; i < hw.size(); ++i) {
            config->channel[i].hwType = static_cast<std::uint8_t>(hw[i].hwType);
            config->channel[i].hwIndex = static_cast<std::uint8_t>(hw[i].hwIndex);
            config->channel[i].hwChannel = static_cast<std::uint8_t>(hw[i].hwChannel);
            config->channel[i].channelBusCapabilities = hw[i].can ? 0x10001u : 0x00040004u;
        }
        return 0;
    }
    // Fails with 101 when appChannel lies past the registry or its entry is -1; otherwise copies
    // the identity of the registered hardware entry.
    static xl::XLstatus getApplConfig(char* name, unsigned appChannel, unsigned* type, unsigned* index,
                                      unsigned* channel, unsigned bus) {
        log("xlGetApplConfig " + std::string(name) + " " + std::to_string(appChannel) + " bus " + std::to_string(bus));
        const auto& reg = current()->registered;
        if (appChannel >= reg.size() || reg[appChannel] < 0) return 101;
        const Channel& c = current()->hardware[static_cast<std::size_t>(reg[appChannel])];
        *type = c.hwType;
        *index = c.hwIndex;
        *channel = c.hwChannel;
        return 0;
    }
    static xl::XLstatus setApplConfig(char* name, unsigned appChannel, unsigned type, unsigned index, unsigned channel,
                                      unsigned bus) {
        log("xlSetApplConfig " + std::string(name) + " " + std::to_string(appChannel) + " hw " + std::to_string(type) +
            "/" + std::to_string(index) + "/" + std::to_string(channel) + " bus " + std::to_string(bus));
        auto& reg = current()->registered;
        // New entries start at -1, so skipped application channels read as unregistered in
        // getApplConfig.
        if (reg.size() <= appChannel) reg.resize(appChannel + 1, -1);
        const auto& hw = current()->hardware;
        // When several entries match, the last wins; with no match the entry keeps its earlier
        // value.
        for (std::size_t i = 0; i < hw.size(); ++i)
            if (hw[i].hwType == type && hw[i].hwIndex == index && hw[i].hwChannel == channel)
                reg[appChannel] = static_cast<int>(i);
        return 0;
    }
    static xl::XLaccess getChannelMask(int type, int index, int channel) {
        const xl::XLaccess mask =
            maskOf(static_cast<unsigned>(type), static_cast<unsigned>(index), static_cast<unsigned>(channel));
        log("xlGetChannelMask " + std::to_string(type) + "/" + std::to_string(index) + "/" + std::to_string(channel) +
            " = " + hex(mask));
        return mask;
    }
    // Logs the permission as passed in and leaves it unchanged; every port is 7, the number later
    // log lines show.
    static xl::XLstatus openPort(xl::XLportHandle* port, char* name, xl::XLaccess access, xl::XLaccess* permission,
                                 unsigned queue, unsigned version, unsigned bus) {
        log("xlOpenPort " + std::string(name) + " access " + hex(access) + " permission " + hex(*permission) +
            " queue " + std::to_string(queue) + " version " + std::to_string(version) + " bus " + std::to_string(bus));
        *port = 7;
        return 0;
    }
    static xl::XLstatus setChannelMode(xl::XLportHandle port, xl::XLaccess access, int tx, int txrq) {
        log("xlCanSetChannelMode " + std::to_string(port) + " " + hex(access) + " " + std::to_string(tx) + " " +
            std::to_string(txrq));
        return 0;
    }
    static xl::XLstatus setAcceptance(xl::XLportHandle port, xl::XLaccess access, std::uint32_t code,
                                      std::uint32_t mask, unsigned range) {
        log("xlCanSetChannelAcceptance " + std::to_string(port) + " " + hex(access) + " " + hex(code) + " " +
            hex(mask) + " " + std::to_string(range));
        return 0;
    }
    static xl::XLstatus addRange(xl::XLportHandle port, xl::XLaccess access, std::uint32_t first, std::uint32_t last) {
        log("xlCanAddAcceptanceRange " + std::to_string(port) + " " + hex(access) + " " + std::to_string(first) + ".." +
            std::to_string(last));
        return 0;
    }
    static xl::XLstatus deactivate(xl::XLportHandle port, xl::XLaccess access) {
        log("xlDeactivateChannel " + std::to_string(port) + " " + hex(access));
        return current()->deactivateStatus;
    }
    static xl::XLstatus setBitrate(xl::XLportHandle port, xl::XLaccess access, std::uint32_t rate) {
        log("xlCanSetChannelBitrate " + std::to_string(port) + " " + hex(access) + " " + std::to_string(rate));
        return 0;
    }
    static xl::XLstatus activate(xl::XLportHandle port, xl::XLaccess access, unsigned bus, unsigned flags) {
        log("xlActivateChannel " + std::to_string(port) + " " + hex(access) + " bus " + std::to_string(bus) +
            " flags " + std::to_string(flags));
        return 0;
    }
    // Copies *count events from the caller's buffer before returning the scripted status.
    static xl::XLstatus transmit(xl::XLportHandle port, xl::XLaccess access, unsigned* count, void* events) {
        log("xlCanTransmit " + std::to_string(port) + " " + hex(access) + " " + std::to_string(*count));
        auto* e = static_cast<xl::XLevent*>(events);
        current()->transmitted.emplace_back(e, e + *count);
        return current()->transmitStatus;
    }
    static xl::XLstatus closePort(xl::XLportHandle port) {
        log("xlClosePort " + std::to_string(port));
        return 0;
    }
    static xl::XLstatus closeDriver() {
        log("xlCloseDriver");
        return 0;
    }
    // Ignores the port and logs nothing. receiveStatus is checked first, so queued events stay
    // queued. At most one event is delivered and *count becomes 1 whatever room the caller
    // offered; an empty queue or a count of 0 gives XL_ERR_QUEUE_IS_EMPTY.
    static xl::XLstatus receive(xl::XLportHandle, unsigned* count, xl::XLevent* event) {
        if (current()->receiveStatus != 0) return current()->receiveStatus;
        auto& q = current()->rxQueue;
        if (q.empty() || *count < 1) return xl::XL_ERR_QUEUE_IS_EMPTY;
        *event = q.front();
        q.pop_front();
        *count = 1;
        return 0;
    }
    // The handle is the address of one function-local static, the same for every call and every
    // FakeXl.
    static xl::XLstatus setNotification(xl::XLportHandle port, xl::XLhandle* handle, int level) {
        log("xlSetNotification " + std::to_string(port) + " level " + std::to_string(level));
        static int event;
        *handle = &event;
        return 0;
    }
    // Returns at once, so a receive loop never blocks here.
    static bool waitForEvent(xl::XLhandle, int) { return true; }

    xl::Api api() {
        current() = this;
        xl::Api a{};
        a.xlOpenDriver = &openDriver;
        a.xlGetDriverConfig = &getDriverConfig;
        a.xlGetApplConfig = &getApplConfig;
        a.xlSetApplConfig = &setApplConfig;
        a.xlGetChannelMask = &getChannelMask;
        a.xlOpenPort = &openPort;
        a.xlCanSetChannelMode = &setChannelMode;
        a.xlCanSetChannelAcceptance = &setAcceptance;
        a.xlCanAddAcceptanceRange = &addRange;
        a.xlDeactivateChannel = &deactivate;
        a.xlCanSetChannelBitrate = &setBitrate;
        a.xlActivateChannel = &activate;
        a.xlCanTransmit = &transmit;
        a.xlReceive = &receive;
        a.xlSetNotification = &setNotification;
        a.xlClosePort = &closePort;
        a.xlCloseDriver = &closeDriver;
        a.waitForEvent = &waitForEvent;
        return a;
    }

    // Zero-filled event whose dlc is the number of bytes given: frame(8, {0xAA}) has id 8, dlc 1,
    // data[0] 0xAA.
    static xl::XLevent frame(std::uint32_t id, std::initializer_list<std::uint8_t> bytes,
                             xl::XLeventTag tag = xl::XL_RECEIVE_MSG) {
        xl::XLevent e;
        std::memset(&e, 0, sizeof e);
        e.tag = tag;
        e.tagData.msg.id = id;
        e.tagData.msg.dlc = static_cast<std::uint16_t>(bytes.size());
        std::size_t i = 0;
        for (std::uint8_t b : bytes) e.tagData.msg.data[i++] = b;
        return e;
    }
};

}  // namespace kestro::test
