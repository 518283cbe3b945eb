// Handles, transports, transactions, status and model queries, and the library's test hooks.

#include "KassixApi.h"
#include "TestNet.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kassix_test {
namespace {

const std::set<std::string> kEntryPoints = {"selectInterface",
                                            "selectCommandMode",
                                            "setTimeout",
                                            "openService",
                                            "openServiceById",
                                            "openUSBSerial",
                                            "closeService",
                                            "isOpen",
                                            "getDeviceId",
                                            "directIO",
                                            "setTransaction",
                                            "convertHID",
                                            "getResult",
                                            "setStatusUpdateEvent",
                                            "setDataEvent",
                                            "printText",
                                            "setTextEncoding",
                                            "setCharacterset",
                                            "setInternationalCharacterset",
                                            "cutPaper",
                                            "setPagemode",
                                            "setPagemodePrintArea",
                                            "setPagemodeDirection",
                                            "setPagemodePosition",
                                            "printBitmap",
                                            "printBitmapFile",
                                            "print1DBarcode",
                                            "printQRCode",
                                            "printPDF417",
                                            "printGS1Databar",
                                            "printCompositeBarcode",
                                            "printDataMatrix",
                                            "checkPrinterStatus",
                                            "asbEnable",
                                            "openDrawer",
                                            "checkBattStatus",
                                            "getModelName"};

// Every name must resolve with dlsym in the loaded module, and nm must list nothing else defined
// except the C++ runtime's vague-linkage symbols; the second half is skipped when nm is missing.
TEST(KassixLibrary, ExportsItsEntryPointsAndNothingOfItsOwnBesides) {
    KassixApi& api = KassixApi::Get();
    ASSERT_NE(api.module, nullptr) << ::dlerror();
    // A name written twice in the set would be stored once, leaving 36, so this count shows that
    // no entry is doubled or dropped.
    ASSERT_EQ(kEntryPoints.size(), 37u);
    // Streaming the name makes a failed expectation say which entry point did not resolve.
    for (const auto& name : kEntryPoints) EXPECT_NE(::dlsym(api.module, name.c_str()), nullptr) << name;

    // The dlsym checks above have already run when the test is skipped, so only the check for
    // extra exports is lost without nm.
    if (::access("/usr/bin/nm", X_OK) != 0) GTEST_SKIP() << "nm is not installed";
    // -D lists the dynamic symbol table, --defined-only drops imported symbols, and -C demangles,
    // so the standard-library names below can be matched by their text; the path is quoted for the
    // shell.
    std::string command = std::string("/usr/bin/nm -D --defined-only -C '") + KassixApi::Path() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[4096];
    std::vector<std::string> foreign;
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // "<address> <type> <name>"; the C++ runtime's vague-linkage symbols (templates,
        // type information of the standard library) are not ours to hide.
        size_t space = text.find(' ', text.find(' ') + 1);
        // The name starts after the second space; "0000000000001234 T getModelName" gives
        // "getModelName". A line with fewer than two spaces is kept whole, because npos + 1 wraps
        // to 0 and the second find then finds nothing.
        std::string name = space == std::string::npos ? text : text.substr(space + 1);
        // Allowed are the entry points themselves and names that start with or contain "std::",
        // name __gnu_cxx, or start with "operator new"; anything else is collected as foreign.
        if (kEntryPoints.count(name) || name.rfind("std::", 0) == 0 ||
            name.find(" std::") != std::string::npos || name.rfind("void std::", 0) == 0 ||
            name.find("__gnu_cxx") != std::string::npos || name.rfind("operator new", 0) == 0)
            continue;
        foreign.push_back(name);
    }
    ::pclose(pipe);
    // The streamed message is built only when the expectation fails, so front() is read only when
    // the vector has an element; only the first foreign name is shown.
    EXPECT_TRUE(foreign.empty()) << "also exported: " << foreign.front();
}

TEST(KassixLibrary, UnknownAndClosedHandlesGetAnErrorNeverACrash) {
    KassixApi& api = KassixApi::Get();
    ASSERT_NE(api.module, nullptr);
    // Sized like the library's model-name limit, so getModelName could write its whole answer into
    // it.
    char16_t buffer[KASSIX_MODEL_NAME_CHARS];
    static const uint8_t byte = 0;
    _TEXT_ATTRIBUTE_ attribute{};
    // A handle that was opened and closed again, and values never handed out.
    int32_t closed = api.selectInterface(2, u"127.0.0.1:1");
    ASSERT_GT(closed, 0);
    EXPECT_EQ(api.closeService(closed, 0), 0);
    // The closed handle, 0 and -1, and 0x7FFFFFFF, the largest int32_t; SCOPED_TRACE tags each
    // failure with the handle.
    for (int32_t h : {closed, 0, -1, 0x7FFFFFFF}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(api.openService(h), KASSIX_ERR_BAD_HANDLE);
        // getResult also reports the bad handle instead of some stored result.
        EXPECT_EQ(api.getResult(h), KASSIX_ERR_BAD_HANDLE);
        // isOpen is the one call here that answers 0 instead of the bad-handle error.
        EXPECT_EQ(api.isOpen(h), 0);
        EXPECT_EQ(api.closeService(h, 0), KASSIX_ERR_BAD_HANDLE);
        EXPECT_EQ(api.directIO(h, &byte, 1), KASSIX_ERR_BAD_HANDLE);
        EXPECT_EQ(api.printText(h, u"x", &attribute), KASSIX_ERR_BAD_HANDLE);
        EXPECT_EQ(api.cutPaper(h, 1), KASSIX_ERR_BAD_HANDLE);
        EXPECT_EQ(api.printBitmapFile(h, u"/nonexistent", -2, 0, 0, 0, 0), KASSIX_ERR_BAD_HANDLE);
        EXPECT_EQ(api.checkPrinterStatus(h), KASSIX_ERR_BAD_HANDLE);
        EXPECT_EQ(api.getModelName(h, buffer), KASSIX_ERR_BAD_HANDLE);
        EXPECT_EQ(api.setTransaction(h, 1), KASSIX_ERR_BAD_HANDLE);
    }
}

TEST(KassixLibrary, EntryPointsQuilletNeverCallsAreUnsupported) {
    KassixApi& api = KassixApi::Get();
    ASSERT_NE(api.module, nullptr);
    char16_t buffer[16];
    // Handle 1 is passed whatever its state after earlier tests, so these expectations hold only
    // if each of these calls answers KASSIX_ERR_UNSUPPORTED however handle 1 stands.
    EXPECT_EQ(api.setTimeout(1, 100), KASSIX_ERR_UNSUPPORTED);
    EXPECT_EQ(api.openServiceById(1, 0), KASSIX_ERR_UNSUPPORTED);
    EXPECT_EQ(api.openUSBSerial(1, u"123"), KASSIX_ERR_UNSUPPORTED);
    EXPECT_EQ(api.getDeviceId(1, buffer, 16), KASSIX_ERR_UNSUPPORTED);
    EXPECT_EQ(api.convertHID(1, 1), KASSIX_ERR_UNSUPPORTED);
    EXPECT_EQ(api.setStatusUpdateEvent(1, nullptr), KASSIX_ERR_UNSUPPORTED);
    EXPECT_EQ(api.setDataEvent(1, nullptr), KASSIX_ERR_UNSUPPORTED);
    EXPECT_EQ(api.checkBattStatus(1), KASSIX_ERR_UNSUPPORTED);
}

TEST(KassixLibrary, HandlesAreNeverReused) {
    KassixApi& api = KassixApi::Get();
    ASSERT_NE(api.module, nullptr);
    std::set<int32_t> seen;
    // Twenty select-and-close rounds; each new handle must differ from every earlier one, though
    // each was closed before the next was made, so a closed number never comes back as a valid
    // handle.
    for (int i = 0; i < 20; ++i) {
        int32_t h = api.selectInterface(2, u"127.0.0.1:1");
        ASSERT_GT(h, 0);
        EXPECT_TRUE(seen.insert(h).second) << h;
        api.closeService(h, 0);
    }
}

TEST(KassixTcp, OpensServesAndClosesAConnection) {
    KassixApi& api = KassixApi::Get();
    ASSERT_NE(api.module, nullptr);
    quillet_test::FakeTcpPrinter printer;
    ASSERT_TRUE(printer.IsListening());
    int32_t h = api.selectInterface(2, printer.PortString16().c_str());
    ASSERT_GT(h, 0);
    // A handle fresh from selectInterface has no connection: isOpen is 0, and output calls answer
    // KASSIX_ERR_NOT_OPEN rather than the bad-handle error.
    EXPECT_EQ(api.isOpen(h), 0);
    EXPECT_EQ(api.cutPaper(h, 1), KASSIX_ERR_NOT_OPEN);
    EXPECT_EQ(api.openService(h), 0);
    EXPECT_EQ(api.getResult(h), 0);
    EXPECT_EQ(api.isOpen(h), 1);
    // Opening twice keeps the one connection.
    EXPECT_EQ(api.openService(h), 0);
    // Waiting for one open connection lets the fake printer accept before counting; a count of
    // exactly 1 then shows the second openService made no new connection.
    EXPECT_TRUE(printer.WaitForOpenConnections(1, 3000));
    EXPECT_EQ(printer.ConnectionCount(), 1);
    EXPECT_EQ(api.cutPaper(h, 1), 0);
    // Output goes out with no separate flush call: the cut command reaches the printer within the
    // wait.
    EXPECT_TRUE(printer.WaitForSequence(B({0x1D, 0x56, 1}), 3000));
    EXPECT_EQ(api.closeService(h, 0), 0);
    // closeService drops the TCP connection, which the fake printer sees as zero open connections.
    EXPECT_TRUE(printer.WaitForOpenConnections(0, 3000));
    EXPECT_EQ(api.isOpen(h), 0);
}

// The most a connection's send buffer may grow to on this machine (the kernel's ceiling).
size_t LargestSendBuffer() {
    // The file holds three numbers, the least, initial and largest send buffer in bytes; only the
    // largest is used.
    std::FILE* file = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r");
    unsigned long least = 0, initial = 0, largest = 0;
    if (file) {
        if (std::fscanf(file, "%lu %lu %lu", &least, &initial, &largest) != 3) largest = 0;
        std::fclose(file);
    }
    // If the file cannot be opened or parsed, 4 << 20 = 4194304 bytes is assumed.
    return largest > 0 ? largest : size_t{4} << 20;
}

TEST(KassixTcp, PrinterThatStopsReadingGetsEveryByteInOrderOnceItReadsAgain) {
    KassixApi& api = KassixApi::Get();
    ASSERT_NE(api.module, nullptr);
    int port = 0;
    const int listener = testnet::ListenOn(port);
    ASSERT_GE(listener, 0);
    // A fixed receive buffer on the printer's side, large enough that once it reads again the
    // bytes come in few large pieces: a loaded machine that wakes the printer late for each
    // piece still ends the write well within the library's own bound for it.
    int receiveBuffer = 256 * 1024;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    // The kernel may set a size other than the one asked for, so the real value is read back; it
    // sizes both the test data and each read. Sockets accepted from this listener start with this
    // receive buffer.
    socklen_t optionLength = sizeof(receiveBuffer);
    ::getsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &optionLength);

    // More than the largest send buffer and the printer's together: the write cannot end
    // before the printer reads again, so the library's sends must come back short.
    const size_t size = LargestSendBuffer() + static_cast<size_t>(receiveBuffer) + (size_t{1} << 20);
    // With a largest send buffer of 4194304 and a read-back receive buffer of 524288, size is
    // 4194304 + 524288 + 1048576 = 5767168 bytes.
    std::string data(size, '\0');
    // (i * 7) & 0xFF alone repeats every 256 bytes; adding i / 251, which steps every 251 bytes,
    // makes equal 256-byte blocks rare, so a dropped, doubled or moved block shows up in the
    // comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    std::string received;
    // written is set by the main thread only after directIO returns; the printer thread reads it
    // after its pause to learn whether the write ended while nothing was being read.
    std::atomic<bool> written{false};
    std::atomic<bool> writtenBeforeReading{false};
    std::thread printer([&] {
        struct pollfd pfd {
            listener, POLLIN, 0
        };
        // Waits up to 5 s for the library to connect; if it never does, the thread ends and the
        // size check below fails.
        if (::poll(&pfd, 1, 5000) <= 0) return;
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        // Not reading until every buffer on the way is full.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        // True here means directIO returned before a single byte was read, although the data is
        // larger than all the buffers on the way can hold.
        writtenBeforeReading = written.load();
        std::vector<char> chunk(static_cast<size_t>(receiveBuffer));
        // Reading stops after 10 s even with bytes missing, so a stalled write cannot hang the
        // test.
        const int64_t deadline = testnet::NowMs() + 10000;
        while (received.size() < data.size() && testnet::NowMs() < deadline) {
            struct pollfd in {
                fd, POLLIN, 0
            };
            // Short polls, so the deadline is checked again while nothing arrives.
            if (::poll(&in, 1, 200) <= 0) continue;
            ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
            // 0 means the library closed the connection and a negative value a failed read; both
            // end reading.
            if (n <= 0) break;
            received.append(chunk.data(), static_cast<size_t>(n));
        }
        ::close(fd);
    });

    const std::u16string name = U16("127.0.0.1:" + std::to_string(port));
    int32_t h = api.selectInterface(2, name.c_str());
    ASSERT_GT(h, 0);
    ASSERT_EQ(api.openService(h), 0);
    // directIO must hand over every byte and only then return 0; it blocks while the printer does
    // not read.
    EXPECT_EQ(api.directIO(h, reinterpret_cast<const uint8_t*>(data.data()), static_cast<int32_t>(data.size())), 0);
    written = true;
    // The reader is joined before closeService, so the connection stays up until it has every byte
    // or its deadline passes.
    printer.join();
    api.closeService(h, 0);
    ::close(listener);
    EXPECT_FALSE(writtenBeforeReading) << "the write ended while the printer read nothing";
    ASSERT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data) << "the bytes arrived changed or out of order";
}

TEST(KassixTcp, WifiPortTypeIsTcpToo) {
    KassixApi& api = KassixApi::Get();
    ASSERT_NE(api.module, nullptr);
    quillet_test::FakeTcpPrinter printer;
    ASSERT_TRUE(printer.IsListening());
    // Port type 1 with the same "host:port" string connects over TCP, just as type 2 does.
    int32_t h = api.selectInterface(1, printer.PortString16().c_str());
    EXPECT_EQ(api.openService(h), 0);
    EXPECT_TRUE(printer.WaitForOpenConnections(1, 3000));
    api.closeService(h, 0);
}

// A port type and port string passed together to selectInterface.
struct PortCase {
    int32_t type;
    std::string port;
};

TEST(KassixPorts, UnusablePortsFailAtOpenAndGetResultSaysWhy) {
    KassixApi& api = KassixApi::Get();
    ASSERT_NE(api.module, nullptr);
    TempDir dir;
    // A regular file: a path that exists but is not a device.
    std::string regular = dir.File("plain.txt");
    { std::ofstream(regular) << "x"; }
    quillet_test::FakeSerialPrinter serial;
    ASSERT_TRUE(serial.IsOpen());
    const std::string refused = "127.0.0.1:" + std::to_string(testnet::FreeLoopbackPort());
    // Every case must still get a handle from selectInterface; the port is judged only when
    // openService tries to use it.
    const std::vector<PortCase> cases = {
        {2, refused},            // nobody listens
        {2, "127.0.0.1:0"},      // port 0
        {2, "127.0.0.1:70000"},  // beyond 65535
        {2, "127.0.0.1:9x"},     // not a number
        {2, "printer.example"},  // names are not looked up
        {2, "300.1.1.1"},
        {2, ""},
        {8, "AA:BB:CC:DD:EE:FF"},  // BLE is not a transport here
        {0, "127.0.0.1"},
        {32, "COM0"},
        {32, "COM255"},
        {32, "LPT1"},                                     // not a serial name
        {32, "/dev/null"},                                // a device, but not a terminal
        {32, regular},                                    // not a device at all
        {32, serial.DevicePath() + ":12345"},             // no such baud rate
        {32, serial.DevicePath() + ":9600:9"},            // nine data bits
        {32, serial.DevicePath() + ":9600:8:5"},          // parity 5
        {32, serial.DevicePath() + ":9600:8:0:3"},        // stop bits 3
        {16, "\\\\?\\usb#vid_0f0f&pid_0001#ABC#{guid}"},  // a Windows device path
        {16, "USB0"},
        {16, regular},
        {64, regular},
        {64, "LPT0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.port);
        int32_t h = api.selectInterface(c.type, U16(c.port).c_str());
        ASSERT_GT(h, 0);
        // The refusal comes back from openService, stays for getResult, leaves the handle closed,
        // and closing that handle still succeeds with 0.
        EXPECT_EQ(api.openService(h), KASSIX_ERR_PORT);
        EXPECT_EQ(api.getResult(h), KASSIX_ERR_PORT);
        EXPECT_EQ(api.isOpen(h), 0);
        EXPECT_EQ(api.closeService(h, 0), 0);
    }
    // A null port string is taken by selectInterface too and fails at openService like the other
    // unusable ports.
    int32_t h = api.selectInterface(2, nullptr);
    EXPECT_EQ(api.openService(h), KASSIX_ERR_PORT);
    api.closeService(h, 0);
}

// Runs with the base fixture's setup: the library loaded, a fake TCP printer listening and h open
// to it; TearDown closes h while it is above 0.
class KassixSessionTest : public KassixPrinterTest {};

TEST_F(KassixSessionTest, TransactionHoldsOutputUntilItEndsAndSendsItInOrder) {
    // From here the text and the cut are kept by the library instead of being sent.
    EXPECT_EQ(api.setTransaction(h, 1), 0);
    EXPECT_EQ(api.printText(h, u"one\n", nullptr), 0);
    EXPECT_EQ(api.cutPaper(h, 1), 0);
    // A status query is real-time: it overtakes the held bytes, which shows they are held.
    EXPECT_EQ(api.checkPrinterStatus(h), 0);
    // Only the status query's six bytes reached the printer: neither "one\n" nor the cut had been
    // sent.
    EXPECT_EQ(quillet_test::ToHex(printer.Received()), "100401100404");
    printer.ClearReceived();
    // Ending the transaction sends the kept bytes in call order, text first, then the cut.
    EXPECT_EQ(api.setTransaction(h, 0), 0);
    Bytes expected = Cat(quillet_test::ToBytes("one\n"), B({0x1D, 0x56, 1}));
    // Waiting for the exact byte count makes the hex comparison see the whole output, not a part
    // of it.
    EXPECT_TRUE(printer.WaitForBytes(expected.size(), 3000));
    EXPECT_EQ(quillet_test::ToHex(printer.Received()), quillet_test::ToHex(expected));
    // Ending a transaction that is not open changes nothing; other values are refused.
    EXPECT_EQ(api.setTransaction(h, 0), 0);
    // Only 0 and 1 are accepted.
    EXPECT_EQ(api.setTransaction(h, 2), KASSIX_ERR_ARG);
}

TEST_F(KassixSessionTest, ClosingSendsWhatAnOpenTransactionHolds) {
    EXPECT_EQ(api.setTransaction(h, 1), 0);
    EXPECT_EQ(api.printText(h, u"kept\n", nullptr), 0);
    // Closing with a transaction still open sends the kept text before the connection goes; h is
    // set to 0 so TearDown does not close it a second time.
    EXPECT_EQ(api.closeService(h, 0), 0);
    h = 0;
    EXPECT_TRUE(printer.WaitForSequence(quillet_test::ToBytes("kept\n"), 3000));
}

// The fake printer's answers to status queries 1, 2 and 4, and the result checkPrinterStatus must
// give for them.
struct StatusCase {
    const char* name;
    uint8_t printer, offline, paper;
    int32_t result;
};

TEST_F(KassixSessionTest, PrinterStatusFromTheRealTimeQueries) {
    using Core = quillet_test::FakePrinterCore;
    // "off" is the ready answer with the offline bit added; the other two answers start from 0x12
    // in every case and add only the bit under test.
    const uint8_t ready = Core::kReadyStatus, off = Core::kReadyStatus | Core::kOfflineBit;
    const std::vector<StatusCase> cases = {
        {"ready", ready, 0x12, 0x12, 0},
        {"paper near its end is still ready", ready, 0x12, 0x12 | 0x0C, 0},
        {"paper end", ready, 0x12, 0x12 | Core::kPaperEndBits, KASSIX_STS_PAPER_EMPTY},
        {"cover open", off, 0x12 | Core::kCoverOpenBit, 0x12, KASSIX_STS_COVER_OPEN},
        {"stopped at paper end", off, 0x12 | Core::kPaperStopBit, 0x12, KASSIX_STS_PAPER_EMPTY},
        {"error", off, 0x12 | Core::kErrorBit, 0x12, KASSIX_STS_ERROR},
        {"off-line for no listed reason", off, 0x12, 0x12, KASSIX_STS_OFFLINE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        printer.SetStatus(1, c.printer);
        printer.SetStatus(2, c.offline);
        printer.SetStatus(4, c.paper);
        // The status comes back as the call's result, and getResult reports the same value
        // afterwards.
        EXPECT_EQ(api.checkPrinterStatus(h), c.result);
        EXPECT_EQ(api.getResult(h), c.result);
    }
}

TEST_F(KassixSessionTest, StatusIgnoresAutomaticStatusPacketsAndStaleBytes) {
    // An automatic status packet (first byte 0xx1xx00) arrives ahead of the answer, and an
    // old answer is already waiting: neither may be taken for the answer to this query.
    printer.SetStatus(1, quillet_test::FakePrinterCore::kReadyStatus | 0x08);
    printer.SetStatus(2, 0x12 | quillet_test::FakePrinterCore::kCoverOpenBit);
    EXPECT_EQ(api.checkPrinterStatus(h), KASSIX_STS_COVER_OPEN);
    // Back to ready, with an unsolicited four-byte packet queued by the fake printer: the query
    // must still answer 0 from the reply to its own question.
    printer.SetStatus(1, quillet_test::FakePrinterCore::kReadyStatus);
    printer.SetUnsolicited(B({0x14, 0x00, 0x00, 0x0F}));
    EXPECT_EQ(api.checkPrinterStatus(h), 0);
}

TEST_F(KassixSessionTest, SilentPrinterGivesATimeoutNotAHang) {
    // The fake printer stops answering queries, so every call that waits for an answer must give
    // up with KASSIX_ERR_TIMEOUT.
    printer.SetAnswering(false);
    char16_t name[KASSIX_MODEL_NAME_CHARS];
    // Set to a non-zero character first, so the check below shows that a timed-out getModelName
    // leaves an empty string.
    name[0] = u'x';
    EXPECT_EQ(api.checkPrinterStatus(h), KASSIX_ERR_TIMEOUT);
    EXPECT_EQ(api.asbEnable(h, 1), KASSIX_ERR_TIMEOUT);
    EXPECT_EQ(api.getModelName(h, name), KASSIX_ERR_TIMEOUT);
    EXPECT_EQ(name[0], 0);
    // The printer still works for output.
    EXPECT_EQ(api.cutPaper(h, 0), 0);
    EXPECT_TRUE(printer.WaitForSequence(B({0x1D, 0x56, 0}), 3000));
}

TEST_F(KassixSessionTest, PrinterThatKeepsTalkingCannotStretchTheWaitForAnAnswer) {
    printer.SetAnswering(false);
    // The printer keeps sending bytes but never answers a query.
    printer.SetChatter(true);
    char16_t name[KASSIX_MODEL_NAME_CHARS];
    const struct {
        const char* name;
        std::function<int32_t()> call;
    } cases[] = {
        {"status", [&] { return api.checkPrinterStatus(h); }},
        {"model name", [&] { return api.getModelName(h, name); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        // Both queries must time out, within the bound below, however many bytes arrive meanwhile.
        EXPECT_EQ(c.call(), KASSIX_ERR_TIMEOUT);
        // One answer wait in all, not one for every byte the printer sends meanwhile.
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(4 * KASSIX_STATUS_WAIT_MS));
    }
}

TEST_F(KassixSessionTest, AutomaticStatusBackIsSwitchedAndConfirmed) {
    // BytesOf cuts the capture at its marker, so this is exactly what asbEnable sent: 1D 61 with
    // FF to switch on, then the same 10 04 01 the status query sends, whose answer it waits for,
    // which is why it timed out with a silent printer.
    Bytes on = BytesOf([&] { return api.asbEnable(h, 1); });
    EXPECT_EQ(quillet_test::ToHex(on), "1D61FF100401");
    Bytes off = BytesOf([&] { return api.asbEnable(h, 0); });
    EXPECT_EQ(quillet_test::ToHex(off), "1D6100100401");
    // Only 0 and 1 are accepted.
    EXPECT_EQ(api.asbEnable(h, 2), KASSIX_ERR_ARG);
}

TEST_F(KassixSessionTest, ModelNameFromThePrinter) {
    struct Case {
        std::string answer;
        std::u16string expected;
    };
    const std::string longName(200, 'M');
    // 127 characters fit as they are; 200 are cut to 127 so the terminating zero fits in 128; the
    // single byte 0xE9 becomes U+00E9.
    const std::vector<Case> cases = {
        {"QX-200", u"QX-200"},
        {std::string(127, 'N'), std::u16string(127, u'N')},
        {longName, std::u16string(127, u'M')},  // cut to fit with its terminating zero
        {"Caf\xE9", u"Caf\u00e9"},              // bytes are Latin-1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 16));
        printer.SetModelName(c.answer);
        // One element longer than the library's limit and filled with '#', so any write past the
        // 128 characters would change the last element.
        char16_t buffer[KASSIX_MODEL_NAME_CHARS + 1];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(api.getModelName(h, buffer), 0);
        EXPECT_EQ(std::u16string(buffer), c.expected);
        EXPECT_EQ(buffer[KASSIX_MODEL_NAME_CHARS], u'#');  // nothing past the 128 characters
    }
    // A null buffer is refused with KASSIX_ERR_ARG.
    EXPECT_EQ(api.getModelName(h, nullptr), KASSIX_ERR_ARG);
}

TEST(KassixHooks, CallLogHasOneLinePerCallInTheDocumentedFormat) {
    KassixApi& api = KassixApi::Get();
    ASSERT_NE(api.module, nullptr);
    KassixHooks hooks;
    // With the log hook on, the library writes one line for each call to the file at LogPath.
    hooks.LogCalls(true);
    const std::string log = hooks.LogPath();
    // Nothing listens at this port and the handle is never opened; the expected log shows each
    // call is still written, whatever it returns.
    int32_t h = api.selectInterface(2, u"127.0.0.1:1");
    _TEXT_ATTRIBUTE_ a{1, 17, 1, 0, 0, 0, 949};
    static const uint8_t bytes[] = {0x1B, 0x40, 0x0A};
    char16_t buffer[KASSIX_MODEL_NAME_CHARS];
    // The expected line shows how text is logged: quote, backslash, newline and tab escaped with a
    // backslash, the control byte 0x01 as \x01, and é as its UTF-8 bytes C3 A9.
    api.printText(h, u"Say \"hi\"\\\n\t\x01 caf\u00e9", &a);
    api.printText(h, u"x", nullptr);
    api.directIO(h, bytes, 3);
    api.directIO(h, nullptr, 0);
    api.getModelName(h, buffer);
    api.print1DBarcode(h, u"123", 110, 100, 3, 1, 2);
    api.printBitmapFile(h, nullptr, -2, 1, 0, 0, 1);
    api.closeService(h, 0);
    const std::string id = std::to_string(h);
    // Byte arrays appear as uppercase hex in brackets, null pointers as null, the model-name
    // buffer as buf, the text attribute as its seven fields in braces, and numbers in decimal.
    std::vector<std::string> expected = {
        "selectInterface(2,\"127.0.0.1:1\")",
        "printText(" + id + ",\"Say \\\"hi\\\"\\\\\\n\\t\\x01 caf\xC3\xA9\",{1,17,1,0,0,0,949})",
        "printText(" + id + ",\"x\",null)",
        "directIO(" + id + ",[1B400A],3)",
        "directIO(" + id + ",null,0)",
        "getModelName(" + id + ",buf)",
        "print1DBarcode(" + id + ",\"123\",110,100,3,1,2)",
        "printBitmapFile(" + id + ",null,-2,1,0,0,1)",
        "closeService(" + id + ",0)",
    };
    // Exactly these nine lines, in call order, with nothing else.
    EXPECT_EQ(ReadLines(log), expected);
}

TEST(KassixHooks, NoLogWithoutTheLogHook) {
    KassixApi& api = KassixApi::Get();
    ASSERT_NE(api.module, nullptr);
    std::string log;
    {
        // A hooks file that does not turn the log on, then none at all.
        KassixHooks hooks;
        // The path is read while a hooks file exists; this file holds only a forced result, and
        // after the scope ends there is no hooks file at all.
        log = hooks.LogPath();
        hooks.Fail("cutPaper=7");
        // A call with an unknown handle, only so the library reads its hooks.
        api.closeService(-5, 0);
    }
    api.closeService(-5, 0);
    struct stat st {};
    // stat failing means no log was ever created at the path.
    EXPECT_NE(::stat(log.c_str(), &st), 0);
}

// The hooks file's name holds the process id: a child made by fork reads its own file, not the
// one of the parent whose id the library knew.
TEST(KassixHooks, AForkedChildReadsItsOwnHooksFile) {
    KassixApi& api = KassixApi::Get();
    ASSERT_NE(api.module, nullptr);
    KassixHooks parentHooks;
    parentHooks.Fail("closeService=11");
    // The parent's hooks force 11 even for the unknown handle -5, which would otherwise get the
    // bad-handle error.
    ASSERT_EQ(api.closeService(-5, 0), 11);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 1;
        {
            KassixHooks childHooks;
            childHooks.Fail("closeService=22");
            // The child's own hooks file forces 22; it exits with 0 only if it saw 22, i.e. the
            // library read the file for the child's own process id.
            if (api.closeService(-5, 0) == 22) code = 0;
        }
        ::_exit(code);
    }
    int status = 0;
    pid_t waited = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls with WNOHANG for up to 30 s, so a stuck child cannot hang the test; if it is still
    // running it is killed and reaped.
    while ((waited = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (waited == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_EQ(waited, child) << "the child did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw another result";
    // The parent still gets 11: the child's hooks file did not take the place of the parent's.
    EXPECT_EQ(api.closeService(-5, 0), 11);
}

class KassixFailTest : public KassixPrinterTest {};

// Inside Quillet's process the library reads no environment: variables named like hooks neither
// log nor force a result.
TEST_F(KassixFailTest, TheEnvironmentHoldsNoHooks) {
    TempDir dir;
    const std::string log = dir.File("calls.log");
    ::setenv("KASSIX_CALL_LOG", log.c_str(), 1);
    ::setenv("KASSIX_FAIL", "cutPaper=7", 1);
    int32_t result = -99;
    const Bytes sent = BytesOf([&] { return api.cutPaper(h, 1); }, &result);
    ::unsetenv("KASSIX_CALL_LOG");
    ::unsetenv("KASSIX_FAIL");
    // Neither variable took effect: the call gave 0, sent the usual cut bytes and wrote no log
    // file.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(quillet_test::ToHex(sent), "1D5601");
    struct stat st {};
    EXPECT_NE(::stat(log.c_str(), &st), 0);
}

TEST_F(KassixFailTest, ForcedResultsReplaceTheCallAndReachGetResult) {
    KassixHooks hooks;
    {
        // Entries are name=number pairs separated by commas; each named function returns its
        // number.
        hooks.Fail("cutPaper=7,openDrawer=-3");
        EXPECT_EQ(api.cutPaper(h, 1), 7);
        EXPECT_EQ(api.getResult(h), 7);
        int32_t result = 0;
        Bytes sent = BytesOf([&] { return api.cutPaper(h, 1); }, &result);
        EXPECT_EQ(result, 7);
        // A forced result replaces the call, so nothing at all is sent to the printer.
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(api.openDrawer(h, 0), -3);
        // Functions not named work as usual.
        sent = BytesOf([&] { return api.setPagemode(h, 1); }, &result);
        EXPECT_EQ(result, 0);
        // setPagemode, not named in the list, still sends 1B 4C and returns 0.
        EXPECT_EQ(quillet_test::ToHex(sent), "1B4C");
        // Clears the list while the hooks file still exists; the next calls run normally again.
        hooks.Fail("");
    }
    // Read on every call: without the hook the function works again.
    int32_t result = -99;
    EXPECT_EQ(quillet_test::ToHex(BytesOf([&] { return api.cutPaper(h, 1); }, &result)), "1D5601");
    EXPECT_EQ(result, 0);
}

TEST(KassixHooks, ForcedConnectFailuresAndMalformedEntries) {
    KassixApi& api = KassixApi::Get();
    ASSERT_NE(api.module, nullptr);
    quillet_test::FakeTcpPrinter printer;
    ASSERT_TRUE(printer.IsListening());
    KassixHooks hooks;
    {
        // The way a binding sees a connect failure: openService's result, through getResult.
        hooks.Fail("openService=5");
        int32_t h = api.selectInterface(2, printer.PortString16().c_str());
        // A forced openService result is kept for getResult, and the handle stays closed, so
        // closeService still succeeds.
        EXPECT_EQ(api.openService(h), 5);
        EXPECT_EQ(api.getResult(h), 5);
        EXPECT_EQ(api.isOpen(h), 0);
        EXPECT_EQ(api.closeService(h, 0), 0);
    }
    {
        hooks.Fail("selectInterface=-1");
        // A forced selectInterface result is returned in place of a new handle.
        EXPECT_EQ(api.selectInterface(2, printer.PortString16().c_str()), -1);
    }
    {
        // Entries that are not name=number, or name another function, change nothing.
        hooks.Fail("openService=,openService=x,openServic=3,=4,openService");
        int32_t h = api.selectInterface(2, printer.PortString16().c_str());
        EXPECT_EQ(api.openService(h), 0);
        EXPECT_EQ(api.closeService(h, 0), 0);
    }
}

}  // namespace
}  // namespace kassix_test
