// The label command builder's port I/O, the connect sequence with its status and model
// checks, the model query, printing, clearing and the status reader.

#include "ZrkSDK.h"

#include <algorithm>
#include <cstring>

#include "LabelModelLookup.h"
#include "PortFacade.h"
#include "PortManagerLink.h"
#include "PortListing.h"
#include "TraceManager.h"

namespace {

// Port reads in this file use this wait, in milliseconds; when the printer stays silent,
// QueryStatus and ReadStatus give up after about a second.
constexpr int kReadTimeoutMs = 1000;
// ClearBuffer drains at most this many bytes in its single read. Anything beyond that stays in the
// port.
constexpr int kClearSize = 1024;
// CheckModel keeps only this many leading characters of the model answer, before it trims the line
// end.
constexpr int kModelNameChars = 31;
constexpr uint8_t kModelQuery[CPortFacade::kCommandSize] = {'^', 'P', 'I', '0', '\r', '\n'};
constexpr uint8_t kLineEnd[2] = {'\r', '\n'};

// Two conditions must both hold: the facade must report the port open, and the link must still see
// that port as connected. Write and Read go through this check, so nothing is sent or read on a
// closed or dropped port, and each refusal is traced.
bool IsUsable(CPortFacade& facade) {
    if (facade.IsOpen() && facade.Link().IsConnected(facade.GetPortId())) return true;
    TRACE_ERR("PRINTER IS NO CONNECTED YET. \r\nPLEASE CONNECT PRINTER USING CONNECTPRINTER FUNCTION.");
    return false;
}

// Sends the string's full size, so zero bytes inside it go out too. An empty string gives false,
// because Write refuses a count of zero.
bool WriteText(CPortFacade& facade, const std::string& text) {
    return CZrkSDK::Write(static_cast<int>(text.size()), facade, text.data());
}

// The status query: "^cu" and one byte back. traceTag names the caller in the trace.
unsigned QueryStatus(CPortFacade& facade, const char* traceTag) {
    if (!IsUsable(facade)) return LABEL_STATUS_OTHER;
    static const char kStatusQuery[] = "^cu\r\n";
    // The count 5 is the query's length without its terminating zero.
    if (!CZrkSDK::Write(5, facade, kStatusQuery)) {
        TRACE_ERR("Can't write port!");
        return LABEL_STATUS_OTHER;
    }
    uint8_t byte = 0;
    int count = 0;
    // If no byte arrives within the read timeout, the result is 99 rather than a decoded status.
    if (!CZrkSDK::Read(facade, &byte, 1, count)) return LABEL_STATUS_OTHER;
    TRACE_APP(TRACE_LEVEL_NORMAL, "%scheckStatusCU : x%02x", traceTag, static_cast<unsigned>(byte));
    return CZrkSDK::DecodeStatusByte(byte);
}

}  // namespace

namespace CZrkSDK {

// Only the zero byte and six single-bit values, 0x80 down to 0x04, have their own codes. The bits
// 0x02 and 0x01 alone also fall to 99.
unsigned DecodeStatusByte(uint8_t byte) {
    switch (byte) {
        case 0x00:
            return LABEL_STATUS_OK;
        case 0x80:
            return LABEL_STATUS_PAPER_EMPTY;
        case 0x40:
            return LABEL_STATUS_COVER_OPEN;
        case 0x20:
            return LABEL_STATUS_CUTTER_JAMMED;
        case 0x10:
            return LABEL_STATUS_HEAD_OVERHEAT;
        case 0x08:
            return LABEL_STATUS_GAP_ERROR;
        case 0x04:
            return LABEL_STATUS_RIBBON_END;
        default:
            return LABEL_STATUS_OTHER;
    }
}

bool Write(int count, CPortFacade& facade, const void* bytes) {
    if (!IsUsable(facade)) return false;
    // A zero or negative count is refused before the link is touched.
    if (count <= 0) return false;
    // A partial write counts as failure, because the link's returned count must equal count
    // exactly.
    return facade.Link().Write(facade.GetPortId(), static_cast<const unsigned char*>(bytes), count) == count;
}

bool Read(CPortFacade& facade, uint8_t* buffer, int size, int& count) {
    // count is zeroed first, so the caller sees 0 on every path that returns false.
    count = 0;
    if (!IsUsable(facade)) return false;
    // A negative result from the link is taken as nothing read. So count is never negative, and
    // false means nothing arrived within the timeout.
    count = std::max(
        0, facade.Link().Read(facade.GetPortId(), CPortFacade::kDeviceId, buffer, size, kReadTimeoutMs));
    return count != 0;
}

unsigned ConnectPrinter(int portType, CPortFacade& facade, const XStringA& portName) {
    // A parallel port is read by its status lines, not by a read thread.
    const bool threaded = portType != PORT_TYPE_LPT;
    // A failed open returns 71 and leaves nothing to close.
    if (!facade.OpenPort(portName, portType, threaded, threaded)) return LABEL_STATUS_PORT_OPEN_ERROR;
    // The status must be OK before the model query is sent. Any other status skips CheckModel and
    // keeps its own code.
    unsigned result = QueryStatus(facade, "ConnectPrinter : ");
    if (result == LABEL_STATUS_OK && !CheckModel(facade)) result = LABEL_STATUS_UNKNOWN_MODEL;
    // A failure of either the status or the model check closes the port again. Only a printer that
    // answered OK with a known model stays open.
    if (result != LABEL_STATUS_OK) facade.ClosePort();
    return result;
}

unsigned CheckStatus(CPortFacade& facade) { return QueryStatus(facade, ""); }

bool CheckModel(CPortFacade& facade) {
    XStringA reply = facade.Query(kModelQuery, 300, -1, kLineEnd);
    XStringA name = reply.Left(kModelNameChars);
    TRACE_APP(TRACE_LEVEL_NORMAL, "checkModel : %s", name.GetString());
    // A printer that ends its answer properly sends CR LF; the table knows the bare name.
    while (!name.IsEmpty()) {
        // Trailing CR, LF, space and tab are dropped one at a time, so an answer "ABC \r\n" is
        // looked up as "ABC".
        char last = name.GetString()[name.GetLength() - 1];
        if (last != '\r' && last != '\n' && last != ' ' && last != '\t') break;
        name = name.Left(name.GetLength() - 1);
    }
    const CZRKDeviceInfo* model = FindLabelModel(name);
    // The lookup result is stored even when it is null, replacing any model kept from an earlier
    // check.
    facade.SetModel(model);
    // Integer division accepts only class codes 10 to 19. For example, 12 / 10 is 1 and passes,
    // while 21 / 10 is 2 and 9 / 10 is 0, and both fail.
    return model != nullptr && LabelModelClassCode(*model) / 10 == 1;
}

bool GetModelName(CPortFacade& facade, XStringA& modelName) {
    // Unlike CheckModel, the answer is kept untrimmed and uncut.
    modelName = facade.Query(kModelQuery, 500, 1, kLineEnd);
    return true;
}

bool Prints(CPortFacade& facade, int first, int second) {
    char line[64];
    // The cut count is sent only when the cutter was stored with letter y and a positive count,
    // e.g. "CUTy,3\r\n". If that write fails, the function returns false and no print command is
    // sent.
    if (facade.IsCutterSet() && facade.GetCutterLetter() == 'y' && facade.GetCutCount() > 0) {
        int n = std::snprintf(line, sizeof line, "CUTy,%d\r\n", facade.GetCutCount());
        if (!Write(n, facade, line)) return false;
    }
    // The values go out in argument order: Prints(f, 1, 2) writes "P1,2\r\n".
    int n = std::snprintf(line, sizeof line, "P%d,%d\r\n", first, second);
    return Write(n, facade, line);
}

bool ClearBuffer(CPortFacade& facade) {
    uint8_t dropped[kClearSize];
    int count = 0;
    // The read result is ignored. An empty port still goes on to clear the status queue and send
    // CB.
    Read(facade, dropped, kClearSize, count);
    // The drained bytes are wiped before the buffer goes out of scope.
    std::memset(dropped, 0, sizeof dropped);
    // Emptying the facade's queued status bytes means a later ReadStatus sees only answers that
    // arrive after the clear.
    facade.ClearStatus();
    return WriteText(facade, "CB\r\n");
}

unsigned ReadStatus(CPortFacade& facade) {
    uint8_t bytes[CPortFacade::kStatusCapacity];
    int count = 0;
    // Whatever is waiting, up to kStatusCapacity bytes, is appended to the facade's queue. If
    // nothing is read, the queue stays as it was.
    if (Read(facade, bytes, sizeof bytes, count)) {
        TRACE_APP(TRACE_LEVEL_NORMAL, "nReaded=%d in ReadStatus", count);
        facade.AppendStatus(bytes, count);
    }
    unsigned result = LABEL_STATUS_NONE_PENDING;
    uint8_t byte = 0;
    // Each call decodes one queued byte, so three bytes arriving together need three calls. An
    // empty queue gives 100.
    if (facade.TakeStatus(byte)) result = DecodeStatusByte(byte);
    TRACE_APP(TRACE_LEVEL_NORMAL, "ReadStatus=%d", static_cast<int>(result));
    return result;
}

bool PrintDirect(CPortFacade& facade, const void* text, size_t length, bool addLineEnd) {
    if (length == 0) return false;
    std::string line(static_cast<const char*>(text), length);
    if (addLineEnd) {
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
        } else if (line.back() == '\r') {
            line += '\n';
        } else {
            line += "\r\n";
        }
    }
    return WriteText(facade, line);
}

bool PrintDirect(CPortFacade& facade, const XStringA& text, bool addLineEnd) {
    // The length comes from GetLength, so zero bytes inside the text are sent too.
    return PrintDirect(facade, text.GetString(), static_cast<size_t>(text.GetLength()), addLineEnd);
}

}  // namespace CZrkSDK
