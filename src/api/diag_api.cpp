// Error and trace exports.

#include <string>

#include "api/export.h"

using namespace kestro;

// Does nothing without a link or generator data, or in demonstration mode. A null text or suffix
// is written as empty.
KESTRO_EXPORT(void) IO_WriteLog(const char* text, int number, const char* suffix) {
    guardedVoid([&] {
        CCommProtocol* link = activeLink();
        if (!link || !link->m_pData || link->m_pData->bDemo) return;
        link->WriteTraceLine(text ? text : "", number, suffix ? suffix : "");
    });
}

KESTRO_EXPORT(void) GSIWriteTrace(const char* text, int number, const char* suffix) {
    IO_WriteLog(text, number, suffix);
}

KESTRO_EXPORT(void) IO_OpenTestLog(void) {
    guardedVoid([] {
        CCommProtocol* link = activeLink();
        if (!link || link->m_pData->bDemo) return;
        link->OpenTraceFile();
    });
}

KESTRO_EXPORT(void) IO_CloseTestLog(void) {
    guardedVoid([] {
        CCommProtocol* link = activeLink();
        if (!link || link->m_pData->bDemo) return;
        link->trace().closeTestLog();
    });
}

// The text lives in a per-thread buffer, so the returned pointer stays valid until the same thread
// calls again. Without a link the text is empty.
KESTRO_EXPORT(KestroString) IO_GetErrorMessage(int code) {
    thread_local std::string text;
    return guarded(KestroString{""}, [&] {
        CCommProtocol* link = activeLink();
        text = link ? link->errorMessageText(code) : std::string();
        return KestroString{text.c_str()};
    });
}

// Same per-thread buffer rule as IO_GetErrorMessage; the text handed back is the result of
// splitNumberedMessage on the message.
KESTRO_EXPORT(const char*) GIGetGenErrorInformation(int code, int* number) {
    thread_local std::string text;
    return guarded<const char*>("", [&] {
        CCommProtocol* link = activeLink();
        text = splitNumberedMessage(link ? link->errorMessageText(code) : std::string(), number);
        return text.c_str();
    });
}

// Returns the number it recorded, or 0 without a link, so a recorded 0 cannot be told from the
// failure.
KESTRO_EXPORT(int) IO_GetErrNumberUIReceived(int number) {
    return guarded(0, [&] {
        CCommProtocol* link = activeLink();
        if (!link) return 0;
        link->status().setErrNumberUIReceived(number);
        return number;
    });
}

KESTRO_EXPORT(int) IO_GetThermalErrorCount(void) {
    return guarded(0, [] {
        CCommProtocol* link = activeLink();
        return link ? link->status().thermalErrorCount() : 0;
    });
}
