// The request controller: queueing, duplicate check, the request thread's results, inquiries,
// and how printer controllers are shared between the request thread and the user's actions.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "DeviceController.h"
#include "PosController.h"
#include "QevDeviceController.h"
#include "TestGate.h"
#include "WebPrintData.h"

using namespace std::chrono_literals;

namespace {

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    // The deadline is measured on the steady clock, so a change of the wall clock cannot stretch
    // or cut the wait. With the default 5000 ms and a 2 ms sleep, a predicate that never turns
    // true is tried roughly 2500 times before false is returned.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        // The deadline is checked only after a failed try and before sleeping, so the predicate is
        // always tried at least once, even with a zero limit.
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The printer list, the settings and the message thread as the tests want them.
class FakeLink : public IQevServiceLink {
public:
    // Names that are not in the map answer 0, which the tests use to mean the printer is not
    // listed. The lock is needed because the controller can ask for a type from its own thread
    // while the test changes the map with SetType.
    int GetPrinterType(const XStringA& name) override {
        std::lock_guard<std::mutex> lk(m_lock);
        auto it = types.find(name.c_str());
        return it == types.end() ? 0 : it->second;
    }
    bool IsDuplicateCheckOn() override { return duplicateCheck.load(); }
    // Each message is stored as "title: message". The connect-failure test expects "pos1: Cannot
    // connect to printer", so the title it receives there is the printer name.
    void ShowMessage(const XStringA& title, const XStringA& message) override {
        std::lock_guard<std::mutex> lk(m_lock);
        messages.push_back(std::string(title.c_str()) + ": " + message.c_str());
    }
    void SetType(const std::string& name, int type) {
        std::lock_guard<std::mutex> lk(m_lock);
        // Type 0 removes the entry rather than storing 0, so an unlisted printer and one that was
        // never added look the same to GetPrinterType.
        if (type == 0) {
            types.erase(name);
        } else {
            types[name] = type;
        }
    }
    // Returns a copy taken under the lock, so the caller can compare it while the request thread
    // may still be adding messages.
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> lk(m_lock);
        return messages;
    }

    // Atomic so a test can switch the duplicate check between rounds while the controller reads it
    // from another thread; off by default.
    std::atomic<bool> duplicateCheck{false};

private:
    std::mutex m_lock;
    std::map<std::string, int> types;
    std::vector<std::string> messages;
};

using servicetest::Gate;

// What every fake controller of a test writes: operations in order, and whether two operations
// ever ran at once anywhere (the request thread runs one request at a time for all printers; a
// test print must not overlap a request on the same printer).
struct Journal {
    std::mutex lock;
    std::vector<std::string> entries;
    // Number of fake operations in progress across every controller that shares this journal.
    std::atomic<int> active{0};
    // Latched to true by the first operation that starts while another one is active; nothing
    // resets it.
    std::atomic<bool> overlapped{false};

    void Add(const std::string& e) {
        std::lock_guard<std::mutex> lk(lock);
        entries.push_back(e);
    }
    std::vector<std::string> Entries() {
        std::lock_guard<std::mutex> lk(lock);
        return entries;
    }
};

// A printer controller whose behaviour is set through its public fields before a request reaches
// it. Every instance in a test writes to the same Journal, so the journal's order and overlap
// checks cover all printers together.
class ScriptedController : public CDeviceController {
public:
    ScriptedController(int kind, Journal& journal) : m_journal(journal) { m_nControllerKind = kind; }
    // The flag is only meaningful to a reader that still holds a reference; the replacement test
    // reads it through a live shared_ptr.
    ~ScriptedController() override { destroyed = true; }

    // Every attempt is counted, failed ones included, and the connected flag is only set on
    // success. The pending-count tests rely on this to count one connect per request.
    bool Connect() override {
        ++connects;
        if (connectOk) {
            m_bConnected = true;
        }
        return connectOk;
    }
    void Disconnect() override {
        ++disconnects;
        m_bConnected = false;
    }
    // Enter comes before the gate and Leave after it, so a request held at a closed gate still
    // counts as active. Any test print or other request that ran meanwhile would set the journal's
    // overlapped flag.
    int ProcessQuilletRequest(CWebPrintData& request) override {
        Enter();
        m_journal.Add(std::string(m_strLogicalName.c_str()) + ":" + request.m_ResponseID.c_str());
        // Recorded before the gate, so a test can read the function count once the request has
        // run, without fetching its result.
        functionsSeen = request.GetFunctionCount();
        gate.Pass();
        // The scripted status is copied only when non-empty, so a fake with no readStatus leaves
        // the request's own field as it was; the ReadStatus test expects no ReadStatus key in that
        // case.
        if (readStatus.IsNotEmpty()) {
            request.m_ReadStatus = readStatus;
        }
        Leave();
        return result;
    }
    bool TestPrint(XStringA logicalName) override {
        Enter();
        m_journal.Add(std::string("test:") + logicalName.c_str());
        Leave();
        return true;
    }
    // Fails when connecting is scripted to fail or the fake is not connected. With an empty
    // modelName it writes the empty name into model and still returns false; the model-query case
    // with "" nevertheless expects the caller's "unchanged".
    bool GetPrinterName(XStringA, XStringA& model) override {
        if (!connectOk || !m_bConnected) {
            return false;
        }
        model = modelName;
        return modelName.IsNotEmpty();
    }

    bool connectOk = true;
    int result = RESULT_SUCCESS;
    XStringA readStatus;
    XStringA modelName = "Tallow T-80";
    // Each fake has its own gate, so a test can hold one printer's request while the others run
    // freely.
    Gate gate;
    // The counters are atomic because the request thread changes them while the test thread reads
    // them.
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    // Stays at -1 until a request has reached this fake.
    std::atomic<int> functionsSeen{-1};
    std::atomic<bool> destroyed{false};

private:
    void Enter() {
        // fetch_add returns the old value, so a non-zero result means some other operation on any
        // fake sharing the journal was already running.
        if (m_journal.active.fetch_add(1) != 0) {
            m_journal.overlapped = true;
        }
    }
    void Leave() { m_journal.active.fetch_sub(1); }

    Journal& m_journal;
};

struct Parsed {
    // -1 marks an answer that could not be parsed as a JSON object.
    int requestID = -1;
    std::string responseID;
    std::string result;
    std::string readStatus;  // compact text of the array, empty when absent
};

// Parses an answer of the controller with rapidjson. On a parse error or a non-object it returns
// the defaults; otherwise it reads RequestID, ResponseID and Result, and it expects all three to
// be present with those types.
Parsed ParseResult(const XStringA& json) {
    Parsed p;
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    EXPECT_FALSE(doc.HasParseError()) << json.c_str();
    if (doc.HasParseError() || !doc.IsObject()) {
        return p;
    }
    p.requestID = doc["RequestID"].GetInt();
    p.responseID = doc["ResponseID"].GetString();
    p.result = doc["Result"].GetString();
    if (doc.HasMember("ReadStatus")) {
        EXPECT_TRUE(doc["ReadStatus"].IsArray());
        // Stores the array's element count as decimal text, so ["00","01"] gives "2". Tests only
        // compare it against the empty string.
        p.readStatus = std::to_string(doc["ReadStatus"].Size());
    }
    return p;
}

class RequestControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        link = std::make_shared<FakeLink>();
        // Types 2 to 4 become receipt fakes and type 1 a label fake, as decided in MakeFake. hold1
        // is a second receipt printer that tests use only to keep the request thread busy.
        link->SetType("pos1", 2);
        link->SetType("mobile1", 3);
        link->SetType("vdock1", 4);
        link->SetType("label1", 1);
        link->SetType("hold1", 2);
        // The factory lambda captures this, so each controller the request controller builds is
        // made by MakeFake and recorded in made.
        controller =
            std::make_unique<CQevDeviceController>(link, [this](int type) { return MakeFake(type); });
        for (const char* name : {"pos1", "mobile1", "vdock1", "label1", "hold1"}) {
            ASSERT_TRUE(controller->CreateController(name, 16, "usb"));
            // made.back() is the fake that the successful CreateController just built, so fakes
            // maps each name to its own controller.
            fakes[name] = made.back();
        }
    }
    // Every gate is opened before the controller is destroyed, so no request thread is left
    // blocked inside a fake when the controller stops.
    void TearDown() override {
        for (auto& [name, fake] : fakes) {
            fake->gate.Open();
        }
        controller.reset();
    }

    // Type 1 gives a label-kind fake and every other type a receipt-kind fake; all of them write
    // to the fixture's journal.
    std::shared_ptr<CDeviceController> MakeFake(int type) {
        auto fake = std::make_shared<ScriptedController>(
            type == 1 ? CONTROLLER_KIND_LABEL : CONTROLLER_KIND_RECEIPT, journal);
        made.push_back(fake);
        return fake;
    }

    // Queues a request and returns its ResponseID.
    std::string Post(const std::string& name, const std::string& body, int expectCode = RESULT_READY) {
        XStringA result;
        // Fails the test when the code differs from expectCode, which defaults to RESULT_READY.
        // For a refused request the returned ResponseID can be empty.
        EXPECT_EQ(controller->AddPrintRequest(body.c_str(), name.c_str(), result), expectCode) << body;
        return ParseResult(result).responseID;
    }

    // The time-out is given in seconds: the deadline test expects a time-out of 1 to end after
    // 1000 ms on the controller's clock.
    int Inquire(const std::string& name, const std::string& id, XStringA& result, int timeout = 5) {
        return controller->InquiryResult(name.c_str(), id.c_str(), result, timeout);
    }

    // Declared before the fakes and the controller, so it is destroyed after them; every
    // ScriptedController holds a reference to it.
    Journal journal;
    std::shared_ptr<FakeLink> link;
    std::vector<std::shared_ptr<ScriptedController>> made;
    std::map<std::string, std::shared_ptr<ScriptedController>> fakes;
    std::unique_ptr<CQevDeviceController> controller;
};

}  // namespace

TEST_F(RequestControllerTest, PrintRequestIsAnsweredReadyAtOnce) {
    // The closed gate keeps the request unfinished, so "ready" must come from queueing and not
    // from a finished print.
    fakes["pos1"]->gate.Close();
    XStringA result;
    ASSERT_EQ(controller->AddPrintRequest(R"({"id":7,"functions":{"cutPaper":"1"}})", "pos1", result),
              RESULT_READY);
    const Parsed p = ParseResult(result);
    EXPECT_EQ(p.requestID, 7);
    EXPECT_EQ(p.result, "ready");
    // ResponseIDs are expected to be exactly 8 characters long, and the exact string that follows
    // also fixes the key order.
    EXPECT_EQ(p.responseID.size(), 8u);
    EXPECT_EQ(std::string(result.c_str()),
              R"({"RequestID":7,"ResponseID":")" + p.responseID + R"(","Result":"ready"})");
}

// Repeated 200 times so that runs where the request thread finishes first are likely to occur at
// least once.
TEST_F(RequestControllerTest, AnswerIsReadyEvenWhenThePrinterFinishesAtOnce) {
    // The request thread may take and finish the request before the answer is built; the
    // answer must still be the state the request was queued in.
    for (int i = 0; i < 200; ++i) {
        XStringA result;
        ASSERT_EQ(controller->AddPrintRequest(R"({"id":1,"functions":{"cutPaper":"1"}})", "pos1", result),
                  RESULT_READY);
        ASSERT_EQ(ParseResult(result).result, "ready") << "round " << i;
    }
}

TEST_F(RequestControllerTest, RefusedRequestsCarryTheirReason) {
    struct Case {
        const char* name;
        const char* body;
        int code;
        const char* json;  // null: only the Result is compared
        const char* result;
    };
    // The unknown printer "nowhere" is expected to give the code RESULT_DUPLICATED, the text "not
    // found match device" and the request's own id 5 read back from the body.
    const Case cases[] = {
        {"pos1", "not json", RESULT_INVALID_JSON,
         R"({"RequestID":0,"ResponseID":"","Result":"invalid json data"})", nullptr},
        // A number beyond a double's range reads as infinity: the body is no JSON text.
        {"pos1", R"({"mode":1,"data":{"a":3.8e308,"b":1}})", RESULT_INVALID_JSON,
         R"({"RequestID":0,"ResponseID":"","Result":"invalid json data"})", nullptr},
        {"nowhere", R"({"id":5})", RESULT_DUPLICATED, nullptr, "not found match device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        XStringA result;
        EXPECT_EQ(controller->AddPrintRequest(c.body, c.name, result), c.code);
        if (c.json) {
            EXPECT_STREQ(result.c_str(), c.json);
        } else {
            const Parsed p = ParseResult(result);
            EXPECT_EQ(p.result, c.result);
            EXPECT_EQ(p.requestID, 5);
        }
    }
    // A refused request must leave nothing behind, neither in the queue nor among the held
    // results.
    EXPECT_EQ(controller->GetQueuedCount(), 0);
    EXPECT_EQ(controller->GetHeldResultCount(), 0);
}

// Runs with the check on and then off against the same fake, so connect counts are measured from a
// baseline taken each round.
TEST_F(RequestControllerTest, DuplicateCheckRefusesAHeldRequestIdOnlyWhenOn) {
    for (bool check : {true, false}) {
        SCOPED_TRACE(check);
        link->duplicateCheck = check;
        const int before = fakes["pos1"]->connects;
        const std::string first = Post("pos1", R"({"id":11,"functions":{"cutPaper":"1"}})");
        XStringA dupResult;
        const int code =
            controller->AddPrintRequest(R"({"id":11,"functions":{"cutPaper":"1"}})", "pos1", dupResult);
        const Parsed dup = ParseResult(dupResult);
        XStringA r;
        // Fetching the first request's final result also removes it, which frees its id 11 for the
        // duplicate check.
        ASSERT_EQ(Inquire("pos1", first, r), RESULT_SUCCESS);
        if (check) {
            EXPECT_EQ(code, RESULT_DUPLICATED);
            EXPECT_EQ(dup.result, "duplicated");
            EXPECT_EQ(dup.requestID, 11);
            // With the check on, only the first request ran, so exactly one new connect is seen;
            // with it off both ran, giving two.
            EXPECT_EQ(fakes["pos1"]->connects - before, 1);
            // Fetched: the id is free again.
            const std::string again = Post("pos1", R"({"id":11})");
            ASSERT_EQ(Inquire("pos1", again, r), RESULT_SUCCESS);
        } else {
            EXPECT_EQ(code, RESULT_READY);
            ASSERT_EQ(Inquire("pos1", dup.responseID, r), RESULT_SUCCESS);
            EXPECT_EQ(fakes["pos1"]->connects - before, 2);
        }
    }
}

// With the gate closed the first request stays held. A second request with no id then collides
// with it, so two bodies that both lack an id count as the same id.
TEST_F(RequestControllerTest, RequestsWithoutIdAreDuplicatesOfEachOther) {
    link->duplicateCheck = true;
    fakes["pos1"]->gate.Close();
    Post("pos1", R"({"functions":{}})");
    XStringA result;
    EXPECT_EQ(controller->AddPrintRequest("{}", "pos1", result), RESULT_DUPLICATED);
    EXPECT_EQ(ParseResult(result).result, "duplicated");
}

TEST_F(RequestControllerTest, FinalResultsOfTheRequestThread) {
    struct Case {
        const char* what;
        std::string name;
        const char* body;
        int script;  // the fake's result
        bool connectOk;
        bool unlistAfterQueueing;
        int code;
        const char* text;
    };
    // Per case, the fake's scripted result and connect outcome and whether the printer leaves the
    // list after queueing. A mode-3 body ends in "error json data" even though the fake succeeds,
    // and a fake that answers RESULT_READY ends in "error".
    const Case cases[] = {
        {"success", "pos1", R"({"id":1,"functions":{"cutPaper":"1"}})", RESULT_SUCCESS, true, false,
         RESULT_SUCCESS, "success"},
        {"function failed", "mobile1", R"({"id":2,"functions":{"cutPaper":"1"}})", RESULT_ERROR, true, false,
         RESULT_ERROR, "error"},
        {"unknown function", "vdock1", R"({"id":3,"functions":{"zap":"1"}})", RESULT_ERROR_JSON, true, false,
         RESULT_ERROR_JSON, "error json data"},
        {"cannot connect", "pos1", R"({"id":4})", RESULT_SUCCESS, false, false, RESULT_ERROR, "error"},
        {"mode 3", "pos1", R"({"id":5,"mode":3,"data":"x"})", RESULT_SUCCESS, true, false, RESULT_ERROR_JSON,
         "error json data"},
        {"printer left the list", "mobile1", R"({"id":6})", RESULT_SUCCESS, true, true,
         RESULT_NOT_FOUND_DEVICE, "not found match device"},
        {"controller answers ready", "label1", R"({"id":7})", RESULT_READY, true, false, RESULT_ERROR,
         "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto& fake = fakes[c.name];
        fake->result = c.script;
        fake->connectOk = c.connectOk;
        // The request thread is kept busy elsewhere until the case's request is set up.
        auto& hold = fakes["hold1"];
        // The hold1 request is taken and held, so the case's request waits in the queue while the
        // test changes the fake and the list.
        hold->gate.Close();
        const std::string holdID = Post("hold1", "{}");
        ASSERT_TRUE(hold->gate.WaitUntilHeld());
        const std::string id = Post(c.name, c.body);
        if (c.unlistAfterQueueing) {
            // The request was accepted while the printer was listed. Removing it now makes the
            // request thread's own lookup find type 0 when it runs, giving not found.
            link->SetType(c.name, 0);
        }
        hold->gate.Open();
        XStringA result;
        // hold1's result is fetched too, so no held result is left over when the counts are
        // checked at the end.
        ASSERT_EQ(Inquire("hold1", holdID, result), RESULT_SUCCESS);
        EXPECT_EQ(Inquire(c.name, id, result), c.code);
        const Parsed p = ParseResult(result);
        EXPECT_EQ(p.result, c.text);
        EXPECT_EQ(p.responseID, id);
        if (c.unlistAfterQueueing) {
            // Puts back mobile1's original type 3, the only printer this case removes.
            link->SetType(c.name, 3);
        }
        // Restores the fake's defaults so later cases that reuse the same printer start clean.
        fake->connectOk = true;
        fake->result = RESULT_SUCCESS;
    }
    EXPECT_EQ(controller->GetHeldResultCount(), 0);
    EXPECT_EQ(controller->GetPendingCount(CONTROLLER_KIND_RECEIPT), 0);
    EXPECT_EQ(controller->GetPendingCount(CONTROLLER_KIND_LABEL), 0);
}

// The factory returns null for every type, so no controller exists under any name, even for
// printers on the list.
TEST_F(RequestControllerTest, PrinterWithoutControllerEndsNotFound) {
    // A listed printer whose type has no controller: nothing is kept under its name.
    auto bare = std::make_unique<CQevDeviceController>(
        link, [](int) { return std::shared_ptr<CDeviceController>(); });
    EXPECT_FALSE(bare->CreateController("label1", 16, "usb"));
    EXPECT_FALSE(bare->CreateController("nowhere", 16, "usb"));
    XStringA result;
    // Accepted as ready because label1 is on the link's list; the missing controller only shows
    // when the request runs.
    ASSERT_EQ(bare->AddPrintRequest(R"({"id":8})", "label1", result), RESULT_READY);
    const std::string id = ParseResult(result).responseID;
    EXPECT_EQ(bare->InquiryResult("label1", id.c_str(), result, 5), RESULT_NOT_FOUND_DEVICE);
    EXPECT_EQ(ParseResult(result).result, "not found match device");
    EXPECT_FALSE(bare->TestPrint(1, "label1"));
    XStringA model;
    EXPECT_EQ(bare->GetPrinterName("label1", model), RESULT_NOT_FOUND_DEVICE);
}

TEST_F(RequestControllerTest, ConnectFailureShowsOneMessageAndLeavesNoCount) {
    auto& fake = fakes["pos1"];
    fake->connectOk = false;
    const std::string failed = Post("pos1", R"({"id":1})");
    XStringA result;
    ASSERT_EQ(Inquire("pos1", failed, result), RESULT_ERROR);
    EXPECT_EQ(link->Messages(), std::vector<std::string>{"pos1: Cannot connect to printer"});
    // Disconnect is expected once even though the connect failed, and the receipt pending count
    // must be back to 0.
    EXPECT_EQ(fake->disconnects, 1);
    EXPECT_EQ(controller->GetPendingCount(CONTROLLER_KIND_RECEIPT), 0);

    // The failure left nothing counted, so the next receipt request disconnects after it.
    fake->connectOk = true;
    const std::string ok = Post("pos1", R"({"id":2})");
    ASSERT_EQ(Inquire("pos1", ok, result), RESULT_SUCCESS);
    // The second request is the only receipt request pending, so it is followed by a disconnect,
    // raising the count from 1 to 2.
    EXPECT_EQ(fake->disconnects, 2);
    EXPECT_FALSE(fake->IsConnected());
    EXPECT_EQ(link->Messages().size(), 1u);
}

TEST_F(RequestControllerTest, PrinterStaysConnectedWhileItsKindIsPending) {
    auto& pos = fakes["pos1"];
    auto& label = fakes["label1"];
    pos->gate.Close();
    std::vector<std::string> ids;
    ids.push_back(Post("pos1", R"({"id":1})"));
    ASSERT_TRUE(pos->gate.WaitUntilHeld());
    ids.push_back(Post("pos1", R"({"id":2})"));
    ids.push_back(Post("label1", R"({"id":3})"));
    ids.push_back(Post("pos1", R"({"id":4})"));
    // The held request 1 is counted along with the queued 2 and 4, giving 3; the label request
    // counts only for its own kind.
    EXPECT_EQ(controller->GetPendingCount(CONTROLLER_KIND_RECEIPT), 3);
    EXPECT_EQ(controller->GetPendingCount(CONTROLLER_KIND_LABEL), 1);
    pos->gate.Open();
    XStringA result;
    for (size_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ(Inquire(i == 2 ? "label1" : "pos1", ids[i], result), RESULT_SUCCESS);
    }
    // Receipt requests 1, 2 and 4 were pending together: one disconnect after the last.
    EXPECT_EQ(pos->connects, 3);
    EXPECT_EQ(pos->disconnects, 1);
    EXPECT_EQ(label->disconnects, 1);
}

TEST_F(RequestControllerTest, RequestsRunInArrivalOrderOneAtATime) {
    fakes["pos1"]->gate.Close();
    // The first request holds the request thread, so all later ones queue in this order, mixing
    // printers and kinds.
    const char* order[] = {"pos1", "label1", "mobile1", "pos1", "vdock1", "label1", "mobile1"};
    std::vector<std::string> expected;
    std::vector<std::pair<std::string, std::string>> ids;
    for (const char* name : order) {
        const std::string id = Post(name, "{}");
        ids.emplace_back(name, id);
        expected.push_back(std::string(name) + ":" + id);
    }
    fakes["pos1"]->gate.Open();
    XStringA result;
    for (const auto& [name, id] : ids) {
        ASSERT_EQ(Inquire(name, id, result), RESULT_SUCCESS);
    }
    // Entries are "name:ResponseID", so equality shows that requests ran strictly in arrival order
    // across all printers.
    EXPECT_EQ(journal.Entries(), expected);
    EXPECT_FALSE(journal.overlapped);
}

TEST_F(RequestControllerTest, ResultCarriesReadStatusOnlyWhenFilled) {
    // The fake's text is placed inside the array brackets of the answer, as the exact string below
    // shows.
    fakes["label1"]->readStatus = "\"00\",\"01\"";
    std::string id = Post("label1", R"({"id":1})");
    XStringA result;
    ASSERT_EQ(Inquire("label1", id, result), RESULT_SUCCESS);
    EXPECT_STREQ(result.c_str(), (R"({"RequestID":1,"ResponseID":")" + id +
                                  R"(","Result":"success","ReadStatus":["00","01"]})")
                                     .c_str());
    id = Post("pos1", R"({"id":2})");
    ASSERT_EQ(Inquire("pos1", id, result), RESULT_SUCCESS);
    // pos1's fake has no readStatus, so the answer is expected to have no ReadStatus key at all.
    EXPECT_EQ(ParseResult(result).readStatus, "");
}

TEST_F(RequestControllerTest, InquiryFetchesAFinalResultOnce) {
    const std::string id = Post("pos1", R"({"id":3})");
    XStringA result;
    ASSERT_EQ(Inquire("pos1", id, result), RESULT_SUCCESS);
    EXPECT_EQ(controller->GetHeldResultCount(), 0);
    // The second inquiry finds nothing and gets the generic answer, with RequestID 0 and an empty
    // ResponseID.
    EXPECT_EQ(Inquire("pos1", id, result), RESULT_NOT_FOUND_DEVICE);
    EXPECT_STREQ(result.c_str(), R"({"RequestID":0,"ResponseID":"","Result":"not found match device"})");
}

TEST_F(RequestControllerTest, InquiryForAnotherRequestOrPrinterIsNotFoundAtOnce) {
    fakes["pos1"]->gate.Close();
    const std::string id = Post("pos1", R"({"id":3})");
    struct Case {
        const char* name;
        std::string id;
    };
    // An unknown id, a printer name with a suffix, another printer with the right id, the id with
    // a suffix, and a 300-character id. Each is expected to fail at once, well before its
    // 30-second time-out.
    const Case cases[] = {
        {"pos1", "NoSuchID"},
        {"pos1.zrk", id},
        {"mobile1", id},
        {"pos1", id + "|x"},
        {"pos1", std::string(300, 'A')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + c.id.substr(0, 20));
        XStringA result;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Inquire(c.name, c.id, result, 30), RESULT_NOT_FOUND_DEVICE);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(ParseResult(result).result, "not found match device");
    }
}

TEST_F(RequestControllerTest, InquiryWaitsForAQueuedRequestThatCompletes) {
    auto& pos = fakes["pos1"];
    pos->gate.Close();
    Post("pos1", R"({"id":1})");
    ASSERT_TRUE(pos->gate.WaitUntilHeld());
    // Queued behind the held one, and the results map is not empty.
    const std::string queued = Post("mobile1", R"({"id":2})");
    std::atomic<int> code{-1};
    XStringA result;
    // Run on its own thread because the inquiry blocks until the queued request finishes.
    std::thread inquiry([&] { code = Inquire("mobile1", queued, result, 20); });
    // After 100 ms the inquiry must still be waiting, since its request sits behind the held one.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(code, -1);
    pos->gate.Open();
    inquiry.join();
    EXPECT_EQ(code, RESULT_SUCCESS);
    EXPECT_EQ(ParseResult(result).responseID, queued);
}

// On the controller's clock: an inquiry ends when its time-out has passed on that clock, and
// never later than the hour it may ask for at most.
TEST_F(RequestControllerTest, InquiryEndsAtItsDeadlineWithTheCurrentState) {
    // Keeps the default result limits and replaces only the clock, which starts at 5000000 ms and
    // moves only when the test sets it.
    std::atomic<int64_t> now{5000000};
    controller->SetResultLimitsForTest(CQevDeviceController::MAX_FINAL_RESULTS,
                                       CQevDeviceController::MAX_RESULT_AGE_MS, [&now] { return now.load(); });
    auto& pos = fakes["pos1"];
    pos->gate.Close();
    const std::string running = Post("pos1", R"({"id":1})");
    ASSERT_TRUE(pos->gate.WaitUntilHeld());
    const std::string queued = Post("pos1", R"({"id":2})");
    const int64_t kHourMs = int64_t{3600} * 1000;  // the longest an inquiry may wait, whatever it asks
    const struct {
        const std::string& id;
        int timeout;
        int64_t endsAtMs;  // on the controller's clock, from the inquiry's start
        int state;
    } cases[] = {
        {running, 1, 1000, RESULT_PROGRESS},
        {running, 3600, kHourMs, RESULT_PROGRESS},
        {running, 3601, kHourMs, RESULT_PROGRESS},
        {running, 86400, kHourMs, RESULT_PROGRESS},
        {running, std::numeric_limits<int>::max(), kHourMs, RESULT_PROGRESS},
        {queued, 0, 0, RESULT_READY},
        {queued, -5, 0, RESULT_READY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        const int64_t start = now.load();
        // Run asynchronously so the test thread can move the fake clock while the inquiry waits.
        auto inquiry = std::async(std::launch::async, [&] {
            XStringA result;
            return Inquire("pos1", c.id, result, c.timeout);
        });
        if (c.endsAtMs > 0) {
            // The clock is moved only once the inquiry is registered as waiting. Otherwise the
            // inquiry could take its start time after the move, which would shift its deadline.
            EXPECT_TRUE(WaitFor([&] { return controller->GetWaitingInquiryCount(c.id.c_str()) == 1; }));
            // One millisecond short of the deadline the inquiry must keep waiting. For a time-out
            // of 1, the clock at 5000999 keeps it waiting and 5001000 ends it with
            // RESULT_PROGRESS.
            now = start + c.endsAtMs - 1;
            // The fake clock does not signal waiters, so every move of it is followed by a
            // wake-up.
            controller->WakeInquiries();
            EXPECT_EQ(inquiry.wait_for(100ms), std::future_status::timeout) << "ended before its time";
            now = start + c.endsAtMs;
            controller->WakeInquiries();
        }
        if (inquiry.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting at its time";
            // Opening the gate ends the request and thus the stuck inquiry; the loop stops because
            // the remaining cases would start from the wrong state.
            pos->gate.Open();  // the request ends, and the inquiry with it
            inquiry.wait();
            break;
        }
        EXPECT_EQ(inquiry.get(), c.state);
    }
    // Still held: a later inquiry gets the final result.
    pos->gate.Open();
    XStringA result;
    EXPECT_EQ(Inquire("pos1", running, result), RESULT_SUCCESS);
    EXPECT_EQ(Inquire("pos1", queued, result), RESULT_SUCCESS);
}

TEST_F(RequestControllerTest, StopConditionWakesAWaitingInquiry) {
    auto& pos = fakes["pos1"];
    pos->gate.Close();
    const std::string id = Post("pos1", R"({"id":1})");
    ASSERT_TRUE(pos->gate.WaitUntilHeld());
    std::atomic<bool> stop{false};
    std::atomic<int> code{-1};
    std::atomic<bool> done{false};
    std::thread inquiry([&] {
        XStringA result;
        // The predicate is the stop condition. Setting it and waking the inquiries must end a
        // 60-second wait at once with the current state, RESULT_PROGRESS.
        code = controller->InquiryResult("pos1", id.c_str(), result, 60, [&] { return stop.load(); });
        done = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done);
    const auto start = std::chrono::steady_clock::now();
    stop = true;
    controller->WakeInquiries();
    EXPECT_TRUE(WaitFor([&] { return done.load(); }, 2000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    inquiry.join();
    EXPECT_EQ(code, RESULT_PROGRESS);
}

TEST_F(RequestControllerTest, TwoInquiriesForOneRequestBothGetTheResult) {
    auto& pos = fakes["pos1"];
    pos->gate.Close();
    const std::string id = Post("pos1", R"({"id":1})");
    ASSERT_TRUE(pos->gate.WaitUntilHeld());
    // Atomic because each result is written on its inquiry thread and read by the test thread
    // after join.
    std::atomic<int> a{-1}, b{-1};
    std::thread ta([&] {
        XStringA r;
        a = Inquire("pos1", id, r, 10);
    });
    std::thread tb([&] {
        XStringA r;
        b = Inquire("pos1", id, r, 10);
    });
    // Both are waiting before the result comes.
    ASSERT_TRUE(WaitFor([&] { return controller->GetWaitingInquiryCount(id.c_str()) == 2; }));
    pos->gate.Open();
    ta.join();
    tb.join();
    EXPECT_EQ(a, RESULT_SUCCESS);
    EXPECT_EQ(b, RESULT_SUCCESS);
    // Once both waiters have received the result, the record is expected to be gone.
    EXPECT_EQ(controller->GetHeldResultCount(), 0);
}

TEST_F(RequestControllerTest, HeldResultKeepsNoFunctions) {
    const std::string id = Post("pos1", R"({"id":1,"functions":{"a":"1","b":"2","c":"3"}})");
    // The disconnect that follows the only pending receipt request shows that the request has
    // finished.
    ASSERT_TRUE(WaitFor([&] { return fakes["pos1"]->disconnects.load() == 1; }));
    EXPECT_EQ(fakes["pos1"]->functionsSeen, 3);
    // The record is still held for its inquiry; it must answer from the kept fields alone.
    EXPECT_EQ(controller->GetHeldResultCount(), 1);
    XStringA result;
    ASSERT_EQ(Inquire("pos1", id, result), RESULT_SUCCESS);
    EXPECT_EQ(ParseResult(result).requestID, 1);
}

TEST_F(RequestControllerTest, ReplacedControllerLivesUntilItsRequestEnds) {
    auto old = fakes["pos1"];
    std::weak_ptr<ScriptedController> weakOld = old;
    old->gate.Close();
    const std::string first = Post("pos1", R"({"id":1})");
    ASSERT_TRUE(old->gate.WaitUntilHeld());

    // Different port arguments for an existing name make the factory build a new fake, which
    // replaces the running one.
    ASSERT_TRUE(controller->CreateController("pos1", 32, "COM3:9600:8:0:0:2"));
    auto replacement = made.back();
    EXPECT_NE(replacement, old);
    EXPECT_STREQ(replacement->GetPortString().c_str(), "COM3:9600:8:0:0:2");
    EXPECT_EQ(replacement->GetPortType(), 32);
    fakes["pos1"] = replacement;
    // Drops the test's own references to the old fake, so only the request controller's references
    // can keep it alive.
    made.clear();
    old.reset();
    std::shared_ptr<ScriptedController> stillHeld = weakOld.lock();
    ASSERT_NE(stillHeld, nullptr);
    EXPECT_FALSE(stillHeld->destroyed);
    // The temporary reference is dropped again, so it does not hold the old fake alive when expiry
    // is checked below.
    stillHeld.reset();

    // The reference from lock() lasts only for this expression.
    weakOld.lock()->gate.Open();
    XStringA result;
    ASSERT_EQ(Inquire("pos1", first, result), RESULT_SUCCESS);
    // Once its request has ended and the result is fetched, nothing is expected to keep the
    // replaced fake alive.
    EXPECT_TRUE(WaitFor([&] { return weakOld.expired(); }));

    const std::string second = Post("pos1", R"({"id":2})");
    ASSERT_EQ(Inquire("pos1", second, result), RESULT_SUCCESS);
    // The next request uses the replacement, which connects for the first time.
    EXPECT_EQ(replacement->connects, 1);
}

TEST_F(RequestControllerTest, TestPrintWaitsForTheRunningRequest) {
    auto& pos = fakes["pos1"];
    pos->gate.Close();
    const std::string id = Post("pos1", R"({"id":1})");
    ASSERT_TRUE(pos->gate.WaitUntilHeld());
    std::atomic<bool> printed{false};
    // TestPrint is called from another thread because it is expected to block while pos1's request
    // is held.
    std::thread ui([&] { printed = controller->TestPrint(2, "pos1"); });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(printed);
    pos->gate.Open();
    ui.join();
    EXPECT_TRUE(printed);
    EXPECT_FALSE(journal.overlapped);
    const auto entries = journal.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], "pos1:" + id);
    // The journal shows the test print only after the request, and the overlapped flag stays
    // false.
    EXPECT_EQ(entries[1], "test:pos1");

    // A first argument of 0, or a printer that is not listed, makes TestPrint return false.
    EXPECT_FALSE(controller->TestPrint(0, "pos1"));
    EXPECT_FALSE(controller->TestPrint(2, "nowhere"));
}

TEST_F(RequestControllerTest, ModelQueryConnectsNamesAndDisconnects) {
    struct Case {
        const char* name;
        bool connectOk;
        const char* model;
        int code;
    };
    const Case cases[] = {
        {"pos1", true, "Tallow T-80", RESULT_SUCCESS},
        {"pos1", true, "", RESULT_ERROR},
        {"pos1", false, "Tallow T-80", RESULT_ERROR},
        {"nowhere", true, "Tallow T-80", RESULT_NOT_FOUND_DEVICE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.model);
        auto& fake = fakes["pos1"];
        fake->connectOk = c.connectOk;
        fake->modelName = c.model;
        // Taken per case because the same fake's disconnect counter keeps growing across cases.
        const int disconnects = fake->disconnects;
        XStringA model = "unchanged";
        EXPECT_EQ(controller->GetPrinterName(c.name, model), c.code);
        if (c.code == RESULT_SUCCESS) {
            EXPECT_STREQ(model.c_str(), c.model);
        } else {
            EXPECT_STREQ(model.c_str(), "unchanged");
        }
        // Apart from the unlisted printer, every query is expected to disconnect once and leave
        // the fake disconnected, whether it succeeded or not.
        if (c.code != RESULT_NOT_FOUND_DEVICE) {
            EXPECT_EQ(fake->disconnects - disconnects, 1);
            EXPECT_FALSE(fake->IsConnected());
        }
    }
}

TEST_F(RequestControllerTest, ResponseIdsOfQueuedRequestsAreDistinct) {
    fakes["pos1"]->gate.Close();
    std::set<std::string> ids;
    for (int i = 0; i < 300; ++i) {
        ids.insert(Post("pos1", "{}"));
    }
    EXPECT_EQ(ids.size(), 300u);
    // The running request counts among the held results and the rest are queued, so the two counts
    // must add up to all 300.
    EXPECT_EQ(controller->GetQueuedCount() + controller->GetHeldResultCount(), 300);
}

TEST_F(RequestControllerTest, NewRequestNeverTakesTheResponseIdOfOneStillHeld) {
    // The source hands out the same ID again and again before a fresh one.
    std::vector<std::string> ids = {"AAAAAAAA", "AAAAAAAA", "AAAAAAAA", "BBBBBBBB", "AAAAAAAA", "CCCCCCCC"};
    std::mutex lock;
    size_t next = 0;
    CWebPrintData::SetResponseIDSourceForTest([&] {
        std::lock_guard<std::mutex> lk(lock);
        // Hands out the listed ids in order and repeats the last one once the list runs out. The
        // first post gets AAAAAAAA. The second draws AAAAAAAA twice, both taken, then BBBBBBBB.
        // The third draws AAAAAAAA, which is taken, then CCCCCCCC.
        return XStringA(ids[std::min(next++, ids.size() - 1)].c_str());
    });
    fakes["pos1"]->gate.Close();
    const std::string running = Post("pos1", R"({"id":1})");  // held by the request thread
    ASSERT_TRUE(fakes["pos1"]->gate.WaitUntilHeld());
    const std::string queued = Post("pos1", R"({"id":2})");
    const std::string third = Post("pos1", R"({"id":3})");
    // Restores the normal generator so later tests get fresh ids.
    CWebPrintData::SetResponseIDSourceForTest(nullptr);
    EXPECT_EQ(running, "AAAAAAAA");
    EXPECT_EQ(queued, "BBBBBBBB");
    EXPECT_EQ(third, "CCCCCCCC");
    fakes["pos1"]->gate.Open();
    XStringA result;
    for (const std::string& id : {running, queued, third}) {
        EXPECT_EQ(Inquire("pos1", id, result), RESULT_SUCCESS) << id;
    }
}

TEST_F(RequestControllerTest, KeptResultsAreBoundedInCountAndAge) {
    std::atomic<int64_t> now{1000000};
    // At most 3 final results are kept, and none older than 60000 ms on the fake clock.
    controller->SetResultLimitsForTest(3, 60000, [&now] { return now.load(); });
    link->duplicateCheck = true;

    // Five finished, never fetched: the two oldest are dropped, the newest three kept.
    std::vector<std::string> ids;
    for (int i = 1; i <= 5; ++i) {
        ids.push_back(Post("pos1", R"({"id":)" + std::to_string(i) + "}"));
        // Waits for each request's disconnect, so the five finish one after another in order.
        ASSERT_TRUE(WaitFor([&] { return fakes["pos1"]->disconnects.load() == i; })) << i;
    }
    ASSERT_TRUE(WaitFor([&] { return controller->GetHeldResultCount() == 3; }));
    XStringA result;
    for (int i = 0; i < 2; ++i) {
        // A time-out of 0 answers at once; the two oldest results are gone.
        EXPECT_EQ(Inquire("pos1", ids[static_cast<size_t>(i)], result, 0), RESULT_NOT_FOUND_DEVICE) << i;
        EXPECT_STREQ(result.c_str(), R"({"RequestID":0,"ResponseID":"","Result":"not found match device"})");
    }
    // The duplicate check forgets a dropped result with it; a kept one still counts.
    Post("pos1", R"({"id":1})");
    Post("pos1", R"({"id":5})", RESULT_DUPLICATED);
    // Six disconnects: the new id 1 request ran, and the refused duplicate never reached the
    // printer.
    ASSERT_TRUE(WaitFor([&] { return fakes["pos1"]->disconnects.load() == 6; }));
    EXPECT_EQ(Inquire("pos1", ids[4], result, 0), RESULT_SUCCESS);

    // An hour-like age bound: every final result older than it goes, running ones stay.
    fakes["pos1"]->gate.Close();
    const std::string running = Post("pos1", R"({"id":7})");
    ASSERT_TRUE(fakes["pos1"]->gate.WaitUntilHeld());
    const std::string queued = Post("pos1", R"({"id":8})");
    // The new id 1 result pushed ids[2] out, and fetching ids[4] left ids[3] and the new id 1; the
    // running request makes 3.
    EXPECT_EQ(controller->GetHeldResultCount(), 3);  // ids[3], the second id 1, the running one
    // Both kept results finished at 1000000, so at 1060000 their age is exactly 60000 ms, and the
    // test expects them dropped. Only the running one stays.
    now += 60000;
    EXPECT_EQ(Inquire("pos1", ids[3], result, 0), RESULT_NOT_FOUND_DEVICE);
    EXPECT_EQ(controller->GetHeldResultCount(), 1);
    EXPECT_EQ(controller->GetQueuedCount(), 1);
    fakes["pos1"]->gate.Open();
    EXPECT_EQ(Inquire("pos1", running, result), RESULT_SUCCESS);
    EXPECT_EQ(Inquire("pos1", queued, result), RESULT_SUCCESS);
    EXPECT_EQ(controller->GetHeldResultCount(), 0);
}

TEST(RequestControllerStop, ControllerThatNeverReturnsDoesNotHoldTheStop) {
    Journal journal;
    auto link = std::make_shared<FakeLink>();
    link->SetType("pos1", 2);
    std::shared_ptr<ScriptedController> fake =
        std::make_shared<ScriptedController>(CONTROLLER_KIND_RECEIPT, journal);
    std::weak_ptr<ScriptedController> weak = fake;
    // The factory returns the same fake every time; the test's copy is dropped later, so only the
    // controller holds it.
    auto controller = std::make_unique<CQevDeviceController>(link, [&](int) { return fake; });
    ASSERT_TRUE(controller->CreateController("pos1", 16, "usb"));
    fake->gate.Close();
    XStringA result;
    ASSERT_EQ(controller->AddPrintRequest("{}", "pos1", result), RESULT_READY);
    ASSERT_TRUE(fake->gate.WaitUntilHeld());
    // A plain pointer, since the test gives up its own reference below. The gate lives inside the
    // fake, which the stopped thread keeps alive until it returns.
    Gate* gate = &fake->gate;
    fake.reset();

    const auto start = std::chrono::steady_clock::now();
    controller.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    // The destructor must return within 4.5 s even though the request thread is still blocked
    // inside the fake.
    EXPECT_LT(took, 4500ms);
    // The stopped thread still owns the printer controller it is running, and lets it go
    // (ending itself) once the printer returns.
    ASSERT_FALSE(weak.expired());
    gate->Open();
    EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
}

TEST(RequestControllerStop, IdleControllerStopsPromptly) {
    auto link = std::make_shared<FakeLink>();
    const auto start = std::chrono::steady_clock::now();
    {
        CQevDeviceController controller(link, [](int) { return std::shared_ptr<CDeviceController>(); });
        // The short sleep lets the controller's thread start before it is stopped.
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(DeviceControllerBase, UnoverriddenSlotsAnswerNothing) {
    class Bare : public CDeviceController {};
    Bare bare;
    CWebPrintData request;
    XStringA model = "kept";
    EXPECT_FALSE(bare.GetPrinterName("x", model));
    EXPECT_STREQ(model.c_str(), "kept");
    // A base controller answers RESULT_READY; FinalResults expects a controller answering ready to
    // end in "error".
    EXPECT_EQ(bare.ProcessQuilletRequest(request), RESULT_READY);
    EXPECT_FALSE(bare.TestPrint("x"));
    EXPECT_FALSE(bare.TestPrintWithSetup("x"));
    EXPECT_FALSE(bare.Connect());
    EXPECT_FALSE(bare.IsConnected());
    // SetDevice stores the logical name, port type, port string and printer type, as the getters
    // below show.
    bare.SetDevice("shelf", 64, "", 3);
    EXPECT_STREQ(bare.GetLogicalName().c_str(), "shelf");
    EXPECT_EQ(bare.GetPortType(), 64);
    EXPECT_TRUE(bare.GetPortString().IsEmpty());
    EXPECT_EQ(bare.GetPrinterType(), 3);
}

TEST(RequestControllerFactory, ReceiptTypesGetAPosControllerAndLabelPrintersALabelController) {
    auto link = std::make_shared<FakeLink>();
    const struct {
        const char* name;
        int type;
    } receipts[] = {{"pos1", 2}, {"mobile1", 3}, {"vdock1", 4}, {"edited5", 5}};
    for (const auto& r : receipts) link->SetType(r.name, r.type);
    link->SetType("label1", 1);
    // Built without a factory argument, so the controller types that CreateController makes are
    // its own.
    CQevDeviceController controller(link);
    for (const auto& r : receipts) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(controller.CreateController(r.name, 2, "127.0.0.1:9"));
        auto made = controller.GetController(r.name);
        ASSERT_NE(dynamic_cast<CPosController*>(made.get()), nullptr);
        EXPECT_EQ(made->GetControllerKind(), CONTROLLER_KIND_RECEIPT);
        EXPECT_STREQ(made->GetLogicalName().c_str(), r.name);
        EXPECT_EQ(made->GetPrinterType(), r.type);
    }
    ASSERT_TRUE(controller.CreateController("label1", 16, "usb"));
    EXPECT_EQ(controller.GetController("label1")->GetControllerKind(), CONTROLLER_KIND_LABEL);
    // A printer that is not on the list gets no controller.
    EXPECT_FALSE(controller.CreateController("nowhere", 16, "usb"));
    // A receipt printer edited into a label printer gets a label controller in its place.
    link->SetType("pos1", 1);
    ASSERT_TRUE(controller.CreateController("pos1", 16, "usb"));
    EXPECT_EQ(controller.GetController("pos1")->GetControllerKind(), CONTROLLER_KIND_LABEL);
}
