// The VISA expert driven through its expert interfaces (its factory, as the
// framework calls it), over the installed VISA library: a SOCKET of the simulated
// instrument, a refused SOCKET, serial ports on pseudo-terminals (one held by
// another process), alias-only items and the VISA test carriol.
#include <qv/syscfg/Expert.h>
#include <qv/syscfg/PropertyBag.h>
#include <qv/syscfg/SysString.h>

#include <qv/testing/fixtures/visa-expert/BagSink.h>
#include "VisaTags.h"
#include <qv/testing/fixtures/serial/serial_fixture.h>

#include <qv/testing/sim/instrument/InstrumentModel.h>
#include <qv/testing/sim/instrument/RawSocketServer.h>
#include <qv/testing/sim/instrument/SerialServer.h>
#include <qv/testing/fixtures/install/Install.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Tests the VISA expert end to end through its factory and its COM-style interfaces, using the
// installed VISA library and simulated instruments. The suite starts these simulated instruments
// once: a tty tree mounted over the system, a raw-socket server and two serial servers sharing one
// instrument model, and the test carriol. Each test then rewrites the VISA config, removes the
// resource store, creates the expert, queries its four extra interfaces and calls Initialize.
// TearDown undoes that in reverse and expects the last Release to reach zero. Tests check what was
// persisted by reading the config back as text and check notifications through Handler.
extern "C" HRESULT createSysApiExpert(IztSysExpert** out);

namespace {

using namespace visaexpert;
// The expert reads and writes this config; tests read it back as text and stat it to tell whether
// it was rewritten.
const char* const kConf = "/Library/Preferences/QVvisa/visaconf.ini";
// The resource store; SetUp removes it before each test, and StoreChangesReachTheClientInOrder
// rewrites it in place.
const char* const kStore = "/Library/Preferences/QVvisa/visarsrc.xml";

// Reads the whole file into a string; a file that cannot be opened yields an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A framework client's notification handler: events in arrival order.
struct Handler : IztSysFrameworkNotificationHandler {
    // Guards events; the last test takes it explicitly while reading events that may still be
    // growing.
    std::mutex mutex;
    std::condition_variable cond;
    // One entry per notification: the event type as an int, and the item names drained from the
    // list.
    std::vector<std::pair<int, std::vector<std::wstring>>> events;
    // The handler lives inside the fixture rather than on the heap, so reference counting is a
    // no-op that always reports 1.
    HRESULT QueryInterface(const IID&, void**) override { return E_NOTIMPL; }
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    // A null sender or list is rejected and not recorded; the names are drained before the lock is
    // taken, so the lock is held only while appending.
    HRESULT NotifyEvent(IztSysExpert* sender, ztSysNotifyEventType type, IztSysEnumStringList* items) override {
        if (!sender || !items) return E_POINTER;
        std::vector<std::wstring> names = drainStrings(items);
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(type, names);
        cond.notify_all();
        return S_OK;
    }
    // Counts all events since construction, not since the call, and has no timeout, so a
    // notification that never arrives hangs the test.
    void waitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return events.size() >= n; });
    }
};

// A second process holding `rsrc` open (the port is then busy).
serialtest::Peer holdOpen(const std::string& rsrc) {
    // startPeer fills status, which is never checked here.
    unsigned long status = 0;
    return serialtest::startPeer(SERIAL_PEER_PATH, rsrc, &status);
}

// A failed Create is recorded as a test failure, but the pointer is still returned to the caller.
IztSysPropertyBag4* newBag() {
    IztSysPropertyBag4* bag = nullptr;
    EXPECT_EQ(CztDynamicPropertyBag::Create(&bag), S_OK);
    return bag;
}

std::wstring str(IztSysPropertyBag* bag, unsigned tag) {
    CqvBStr s;
    if (FAILED(bag->GetStringProperty(tag, &s)) || !s) return L"<none>";
    return std::wstring(static_cast<wchar_t*>(s));
}
// The getter's result is ignored, so -99 stays when the tag is absent or has another type.
int integer(IztSysPropertyBag* bag, unsigned tag) {
    int v = -99;
    bag->GetIntegerProperty(tag, &v);
    return v;
}
unsigned uns(IztSysPropertyBag* bag, unsigned tag) {
    unsigned v = 999;
    bag->GetUnsignedIntegerProperty(tag, &v);
    return v;
}
int boolean(IztSysPropertyBag* bag, unsigned tag) {
    int v = -1;
    bag->GetBooleanProperty(tag, &v);
    return v;
}

class Expert : public ::testing::Test {
protected:
    // Order matters here. The system is installed, then the tty tree is mounted over it; SetUp
    // checks s_mounted. The socket server starts on port 0, so the system picks a free port, which
    // is stored in s_online. The serial servers share the socket's instrument model, and s_dev1
    // and s_dev2 are the device paths written into the config as SystemName. refusedPort supplies
    // the port that the tests expect to come back as not present.
    static void SetUpTestSuite() {
        serialtest::installSystem();
        s_tree = new serialtest::TtyTree;
        s_mounted = s_tree->mountOverSystem();
        s_model = new qv::siminstr::InstrumentModel;
        s_socket = new qv::siminstr::RawSocketServer(*s_model);
        s_online = s_socket->start(0);
        s_refused = refusedPort();
        s_pty1 = new qv::siminstr::SerialServer(*s_model);
        s_pty2 = new qv::siminstr::SerialServer(*s_model);
        s_dev1 = s_pty1->start();
        s_dev2 = s_pty2->start();
        qv::testing::AnnounceCarriol("TestLink", TEST_CARRIOL_SO);
    }

    // Nothing of the suite keeps running into the process's exit.
    static void TearDownTestSuite() {
        // Each server is stopped before the process exits.
        for (auto* pty : {s_pty1, s_pty2})
            if (pty) pty->stop();
        if (s_socket) s_socket->stop();
    }

    // The config fixes what every test relies on. ASRL1 has 19200 baud and 7 data bits, while
    // ASRL2 has only its device path. GPIB0::9 is the record that DeleteItem refuses. The online
    // SOCKET has Static 1 and the refused one Static 0. There are three aliases: 'scope' for the
    // online socket, 'ghost' for a host under .invalid, and 'memory' for VXI0::MEMACC.
    void SetUp() override {
        ASSERT_TRUE(s_mounted) << "cannot stand in for /sys/class/tty here";
        ASSERT_NE(s_online, 0);
        online = "TCPIP0::127.0.0.1::" + std::to_string(s_online) + "::SOCKET";
        refused = "TCPIP0::127.0.0.1::" + std::to_string(s_refused) + "::SOCKET";
        ASSERT_TRUE(qv::testing::WriteVisaConf(
            "[ASRL-RSRC-ALIAS]\nNumOfResources=2\n"
            "Name0=\"ASRL1::INSTR\"\nEnabled0=1\nStatic0=1\nSystemName0=\"" + s_dev1 +
            "\"\nBaudRate0=19200\nDataBits0=7\nParity0=1\nStopBits0=20\nFlowCtrl0=1\n"
            "Name1=\"ASRL2::INSTR\"\nEnabled1=1\nStatic1=1\nSystemName1=\"" + s_dev2 + "\"\n"
            "[GPIB-RSRC-ALIAS]\nNumOfResources=1\nName0=\"GPIB0::9::INSTR\"\nEnabled0=1\nStatic0=0\n"
            "[TCPIP-RSRCS]\nNumOfResources=2\nName0=\"" + online + "\"\nEnabled0=1\nStatic0=1\n"
            "Name1=\"" + refused + "\"\nEnabled1=1\nStatic1=0\n"
            "[ALIASES]\nNumAliases=3\nAlias0=\"'scope','" + online + "'\"\n"
            "Alias1=\"'ghost','TCPIP0::ghost.invalid::INSTR'\"\nAlias2=\"'memory','VXI0::MEMACC'\"\n"));
        // No store from an earlier test carries over.
        std::remove(kStore);
        createSysExpertFunc factory = createSysApiExpert;
        // A null out pointer must be refused before the real creation.
        EXPECT_EQ(factory(nullptr), E_POINTER);
        ASSERT_EQ(factory(&expert), S_OK);
        // All four interfaces are obtained before Initialize, and TearDown releases each of them.
        ASSERT_EQ(expert->QueryInterface(IID_IztSysExpert2, reinterpret_cast<void**>(&expert2)), S_OK);
        ASSERT_EQ(expert->QueryInterface(IID_IztSysExpertCreateDelete, reinterpret_cast<void**>(&createDelete)), S_OK);
        ASSERT_EQ(expert->QueryInterface(IID_IztSysExpertPlugPlay, reinterpret_cast<void**>(&plugPlay)), S_OK);
        ASSERT_EQ(expert->QueryInterface(IID_IztSysExpertImportExport, reinterpret_cast<void**>(&importExport)), S_OK);
        // Initialize runs after the config is written, so the expert starts from this test's
        // records.
        ASSERT_EQ(expert->Initialize(), S_OK);
    }

    void TearDown() override {
        // The callback is unregistered first, so no notification reaches the handler while the
        // interfaces are being released.
        if (plugPlay) plugPlay->RegisterNotificationCallback(nullptr);
        // The queried interfaces are released before Finalize, leaving only the factory's
        // reference.
        for (IUnknown* i : std::initializer_list<IUnknown*>{expert2, createDelete, plugPlay, importExport})
            if (i) i->Release();
        if (expert) {
            expert->Finalize();
            // A reference the expert keeps to itself would make this count nonzero.
            EXPECT_EQ(expert->Release(), 0u);
        }
    }

    // Shared by every test in the suite; inline statics need no out-of-class definitions.
    static inline serialtest::TtyTree* s_tree = nullptr;
    static inline bool s_mounted = false;
    static inline qv::siminstr::InstrumentModel* s_model = nullptr;
    static inline qv::siminstr::RawSocketServer* s_socket = nullptr;
    static inline qv::siminstr::SerialServer *s_pty1 = nullptr, *s_pty2 = nullptr;
    static inline std::string s_dev1, s_dev2;
    // A value of 0 in s_online means the socket server did not start, and SetUp asserts against
    // that.
    static inline std::uint16_t s_online = 0, s_refused = 0;

    std::string online, refused;
    IztSysExpert* expert = nullptr;
    IztSysExpert2* expert2 = nullptr;
    IztSysExpertCreateDelete* createDelete = nullptr;
    IztSysExpertPlugPlay* plugPlay = nullptr;
    IztSysExpertImportExport* importExport = nullptr;
    // Only tests that want events register it; TearDown always clears the registration.
    Handler handler;  // outlives the expert's registration
};

TEST_F(Expert, SearchReportsEveryKindOfItem) {
    serialtest::Peer busy = holdOpen("ASRL2::INSTR");
    Collection found;
    ASSERT_EQ(expert->SearchForItemsAndProperties(&found), S_OK);

    // The narrow resource name is widened one char per wchar_t, which is enough for these ASCII
    // names.
    IztSysPropertyBag* on = found.find(std::wstring(online.begin(), online.end()));
    ASSERT_NE(on, nullptr);
    EXPECT_EQ(integer(on, ztSysAttrTag_IsPresent), 1);
    EXPECT_EQ(uns(on, ztSysAttrTag_ConnectsToBusType), unsigned{kBusTcpip});
    EXPECT_EQ(str(on, ztSysAttrTag_DriverUserAlias0), L"scope");
    EXPECT_EQ(uns(on, qvvisaTag_TcpSocketPort), s_online);
    EXPECT_EQ(str(on, ztSysAttrTag_TcpAddrIP0), L"127.0.0.1");
    EXPECT_EQ(boolean(on, ztSysAttrTag_CanDelete), 1);
    EXPECT_EQ(integer(on, ztSysAttrTag_NumberOfDrivers), 1);

    // Nothing listens on the refused port, yet the record is listed, with its host given both as
    // the primary hostname and as the IP address.
    IztSysPropertyBag* off = found.find(std::wstring(refused.begin(), refused.end()));
    ASSERT_NE(off, nullptr);
    EXPECT_EQ(integer(off, ztSysAttrTag_IsPresent), 0);
    EXPECT_EQ(str(off, ztSysAttrTag_TcpPrimaryHostname), L"127.0.0.1");
    EXPECT_EQ(str(off, ztSysAttrTag_TcpAddrIP0), L"127.0.0.1");
    EXPECT_EQ(uns(off, qvvisaTag_TcpSocketPort), s_refused);

    // ASRL1's baud rate and data bits come from its config record.
    IztSysPropertyBag* serial = found.find(L"ASRL1::INSTR");
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(integer(serial, ztSysAttrTag_IsPresent), 1);
    EXPECT_EQ(uns(serial, ztSysAttrTag_ConnectsToBusType), unsigned{kBusSerial});
    EXPECT_EQ(uns(serial, qvvisaTag_SerialBaud), 19200u);
    EXPECT_EQ(uns(serial, qvvisaTag_SerialDataBits), 7u);

    IztSysPropertyBag* held = found.find(L"ASRL2::INSTR");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(integer(held, ztSysAttrTag_IsPresent), 1);  // busy counts as present
    EXPECT_EQ(str(held, ztSysAttrTag_SerialPortBinding), std::wstring(s_dev2.begin(), s_dev2.end()));

    // 'ghost' exists only as an alias; a .invalid host never resolves, so it is reported as not
    // present and not a device.
    IztSysPropertyBag* ghost = found.find(L"TCPIP0::ghost.invalid::INSTR");
    ASSERT_NE(ghost, nullptr);
    EXPECT_EQ(str(ghost, ztSysAttrTag_DriverUserAlias0), L"ghost");
    EXPECT_EQ(integer(ghost, ztSysAttrTag_IsPresent), 0);
    EXPECT_EQ(boolean(ghost, ztSysAttrTag_ItemIsDevice), 0);
    EXPECT_EQ(found.find(L"VXI0::MEMACC"), nullptr);     // class not listed
    EXPECT_EQ(found.find(L"TEST0::1::INSTR"), nullptr);  // interface type not supported

    IztSysEnumStringList* names = nullptr;
    // The name-only search must list exactly as many items as the full search returned bags.
    ASSERT_EQ(expert->SearchForItemNames(&names), S_OK);
    std::vector<std::wstring> listed = drainStrings(names);
    names->Release();
    EXPECT_EQ(listed.size(), found.bags.size());

    IztSysPropertyBag* one = nullptr;
    // An alias such as 'scope' is accepted in place of the resource name.
    ASSERT_EQ(expert->GetPropertiesOfItem(L"scope", &one), S_OK);
    EXPECT_EQ(integer(one, ztSysAttrTag_IsPresent), 1);
    one->Release();
    ASSERT_EQ(expert->GetPropertiesOfItem(std::wstring(refused.begin(), refused.end()).c_str(), &one), S_OK);
    EXPECT_EQ(integer(one, ztSysAttrTag_IsPresent), 0);
    one->Release();
    EXPECT_EQ(expert->GetPropertiesOfItem(L"TCPIP0::10.9.9.9::99::SOCKET", &one), ZT_E_NOT_FOUND);
    EXPECT_EQ(one, nullptr);
    // Releases the port that the peer held since the start of the test.
    serialtest::endPeer(busy, false);
}

TEST_F(Expert, AliasesAreRenamedAndChecked) {
    const std::wstring off(refused.begin(), refused.end());
    int conflict = 0;
    wchar_t* other = nullptr;
    EXPECT_EQ(expert2->RenameAlias(off.c_str(), L"SCOPE", 0, &conflict, &other), kE_InUse);
    EXPECT_EQ(conflict, 1);
    ASSERT_EQ(expert2->RenameAlias(off.c_str(), L"SCOPE", 1, &conflict, &other), S_OK);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(std::wstring(other), std::wstring(online.begin(), online.end()));
    // The returned name is the caller's to free.
    QvSysFreeString(other);
    std::string text = slurp(kConf);
    EXPECT_NE(text.find("'SCOPE-1','" + online + "'"), std::string::npos) << text;  // the new alias, numbered
    EXPECT_NE(text.find("'SCOPE','" + refused + "'"), std::string::npos) << text;

    // The limit is 80 characters: 81 'a's are rejected and 80 are accepted.
    EXPECT_EQ(expert2->RenameAlias(off.c_str(), std::wstring(81, L'a').c_str(), 0, nullptr, nullptr), kE_InvalidAlias);
    EXPECT_EQ(expert2->RenameAlias(off.c_str(), std::wstring(80, L'a').c_str(), 0, nullptr, nullptr), S_OK);
    // A resource that has no record still gets an alias line written.
    EXPECT_EQ(expert2->RenameAlias(L"USB0::0x1::0x2::SN::INSTR", L"usbdev", 0, nullptr, nullptr), S_OK);
    EXPECT_NE(slurp(kConf).find("'usbdev','USB0::0x1::0x2::SN::INSTR'"), std::string::npos);
    // "bad name!" is neither a resource nor an alias.
    EXPECT_EQ(expert2->RenameAlias(L"bad name!", L"x", 0, nullptr, nullptr), E_FAIL);

    // Same alias, same case: nothing is written.
    struct stat before{}, after{};
    // The same inode and the same mtime nanoseconds show the file was neither replaced nor
    // touched.
    stat(kConf, &before);
    EXPECT_EQ(expert2->RenameAlias(L"usbdev", L"usbdev", 0, nullptr, nullptr), S_OK);
    stat(kConf, &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(Expert, PropertyChangesAreValidatedAndPersisted) {
    // Registered before persisting, so the change notification for ASRL1 is captured.
    ASSERT_EQ(plugPlay->RegisterNotificationCallback(&handler), S_OK);
    IztSysPropertyBag4* bag = newBag();
    bag->SetUnsignedIntegerProperty(ztSysAttrTag_ConnectsToBusType, kBusSerial);
    // Each failing case has exactly one bad field, so the detail text shows which check fired. The
    // last case is the valid baseline that is later persisted.
    const struct {
        unsigned bits, parity, stop, flow;
        HRESULT hr;
        const wchar_t* detail;
    } serialCases[] = {
        {8, 0, 25, 0, kE_InvalidValue, L"Invalid value for stop bits."},
        {8, 0, 10, 3, kE_InvalidValue, L"Invalid value for flow control."},
        {9, 0, 10, 0, kE_InvalidValue, L"Invalid value for data bits."},
        {8, 5, 10, 0, kE_InvalidValue, L"Invalid value for parity."},
        {8, 0, 10, 2, S_OK, nullptr},
    };
    // All five serial tags are set again on every pass, so each case starts from the same baud
    // rate and fields.
    for (const auto& c : serialCases) {
        bag->SetUnsignedIntegerProperty(qvvisaTag_SerialBaud, 9600);
        bag->SetUnsignedIntegerProperty(qvvisaTag_SerialDataBits, c.bits);
        bag->SetUnsignedIntegerProperty(qvvisaTag_SerialParity, c.parity);
        bag->SetUnsignedIntegerProperty(qvvisaTag_SerialStopBits, c.stop);
        bag->SetUnsignedIntegerProperty(qvvisaTag_SerialFlowCtrl, c.flow);
        IztSysEnumPropertyTag* tags = nullptr;
        wchar_t* detail = nullptr;
        // On failure, detail is set and tags stays null; on success, the caller receives a tag
        // enumerator and must release it.
        EXPECT_EQ(expert2->ValidatePropertyChanges(L"ASRL1::INSTR", bag, &tags, &detail), c.hr) << c.stop;
        if (c.detail) {
            ASSERT_NE(detail, nullptr);
            EXPECT_EQ(std::wstring(detail), c.detail);
            QvSysFreeString(detail);
            EXPECT_EQ(tags, nullptr);
        } else {
            ASSERT_NE(tags, nullptr);
            tags->Release();
        }
    }
    // A null bag is refused with E_POINTER.
    EXPECT_EQ(expert2->ValidatePropertyChanges(L"ASRL1::INSTR", nullptr, nullptr, nullptr), E_POINTER);

    // restart is preset to 7, so reading 0 proves the expert wrote it.
    int restart = 7;
    ASSERT_EQ(expert2->PersistPropertyChanges(L"ASRL1::INSTR", bag, &restart), S_OK);
    EXPECT_EQ(restart, 0);
    // The bag still holds the last case's flow control of 2, which lands in ASRL1's record, index
    // 0 of its section.
    EXPECT_NE(slurp(kConf).find("FlowCtrl0=2"), std::string::npos);
    handler.waitFor(1);
    EXPECT_EQ(handler.events[0].first, 3);
    EXPECT_EQ(handler.events[0].second, std::vector<std::wstring>{L"ASRL1::INSTR"});
    bag->Release();

    // TCP/IP: to another record's address, to its own, to a new port.
    const std::wstring off(refused.begin(), refused.end());
    IztSysPropertyBag4* tcp = newBag();
    tcp->SetUnsignedIntegerProperty(ztSysAttrTag_ConnectsToBusType, kBusTcpip);
    tcp->SetStringProperty(ztSysAttrTag_TcpPrimaryHostname, L"127.0.0.1");
    tcp->SetUnsignedIntegerProperty(qvvisaTag_TcpSocketPort, s_online);
    // Pointing the refused record at the online socket's host and port collides with that record.
    EXPECT_EQ(expert2->PersistPropertyChanges(off.c_str(), tcp, &restart), kE_InUse);
    tcp->SetUnsignedIntegerProperty(qvvisaTag_TcpSocketPort, s_refused);
    struct stat before{}, after{};
    // The record's own unchanged address succeeds without replacing the file.
    stat(kConf, &before);
    EXPECT_EQ(expert2->PersistPropertyChanges(off.c_str(), tcp, &restart), S_OK);
    stat(kConf, &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // 70000 exceeds 65535, the highest TCP port.
    tcp->SetUnsignedIntegerProperty(qvvisaTag_TcpSocketPort, 70000);
    IztSysEnumPropertyTag* tags = nullptr;
    wchar_t* detail = nullptr;
    EXPECT_EQ(expert2->ValidatePropertyChanges(off.c_str(), tcp, &tags, &detail), kE_InvalidValue);
    EXPECT_EQ(std::wstring(detail), L"Invalid value for port.");
    QvSysFreeString(detail);
    tcp->SetUnsignedIntegerProperty(qvvisaTag_TcpSocketPort, s_online);
    EXPECT_EQ(expert2->ValidatePropertyChanges(off.c_str(), tcp, &tags, &detail), S_OK);
    ASSERT_NE(tags, nullptr);
    tags->Release();
    tcp->SetUnsignedIntegerProperty(qvvisaTag_TcpSocketPort, 4321);
    // A new port renames the record, because the resource name embeds the port.
    ASSERT_EQ(expert2->PersistPropertyChanges(off.c_str(), tcp, &restart), S_OK);
    EXPECT_NE(slurp(kConf).find("TCPIP0::127.0.0.1::4321::SOCKET"), std::string::npos);
    handler.waitFor(2);
    EXPECT_EQ(handler.events[1].second, std::vector<std::wstring>{L"TCPIP0::127.0.0.1::4321::SOCKET"});
    EXPECT_EQ(handler.events.size(), 2u);  // nothing for the unchanged one
    tcp->Release();
}

TEST_F(Expert, ItemsAreCreatedAndDeleted) {
    IztSysPropertyBag4* bag = newBag();
    bag->SetBooleanProperty(ztSysAttrTag_ItemIsDevice, 1);
    bag->SetUnsignedIntegerProperty(ztSysAttrTag_ConnectsToBusType, kBusTcpip);
    bag->SetStringProperty(ztSysAttrTag_TcpPrimaryHostname, L"127.0.0.1");
    IztSysEnumPropertyTag* tags = nullptr;
    wchar_t* detail = nullptr;
    const struct {
        unsigned port;
        const wchar_t* device;
        HRESULT hr;
    } cases[] = {
        {70000, nullptr, kE_InvalidValue},
        {5025, L"inst0", kE_InvalidCombination},
        {0, nullptr, ZT_E_NO_TAG},  // INSTR with nothing answering
        {0, L"in st0", kE_InvalidValue},
        {s_online, nullptr, kE_InUse},
        {4711, nullptr, S_OK},
    };
    for (const auto& c : cases) {
        // Clearing the device name first keeps one case's name from leaking into the next.
        bag->DeleteProperty(qvvisaTag_TcpLanDeviceName);
        bag->SetUnsignedIntegerProperty(qvvisaTag_TcpSocketPort, c.port);
        if (c.device) bag->SetStringProperty(qvvisaTag_TcpLanDeviceName, c.device);
        EXPECT_EQ(createDelete->ValidateCreateNewProperties(bag, &tags, &detail), c.hr) << c.port;
        // tags is released and reset whatever the result, so the next case starts with null.
        if (tags) tags->Release();
        tags = nullptr;
    }
    bag->SetStringProperty(ztSysAttrTag_DriverUserAlias0, L"scope");
    // Port 4711 is free, but the alias 'scope' is already taken.
    EXPECT_EQ(createDelete->ValidateCreateNewProperties(bag, &tags, &detail), kE_InUse);
    bag->SetStringProperty(ztSysAttrTag_DriverUserAlias0, L"fresh");
    IztSysPropertyBag* made = nullptr;
    // The created item is returned with the chosen alias and is reported as not present.
    ASSERT_EQ(createDelete->CreateNewItem(bag, &detail, &made), S_OK);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(str(made, ztSysAttrTag_DriverUserAlias0), L"fresh");
    EXPECT_EQ(integer(made, ztSysAttrTag_IsPresent), 0);
    made->Release();
    std::string text = slurp(kConf);
    EXPECT_NE(text.find("'fresh','TCPIP0::127.0.0.1::4711::SOCKET'"), std::string::npos) << text;
    bag->Release();

    IztSysPropertyBag4* serial = newBag();
    serial->SetBooleanProperty(ztSysAttrTag_ItemIsDevice, 1);
    serial->SetUnsignedIntegerProperty(ztSysAttrTag_ConnectsToBusType, kBusSerial);
    serial->SetStringProperty(ztSysAttrTag_DriverItemName0, L"ASRL7::INSTR");
    serial->SetStringProperty(ztSysAttrTag_SerialPortBinding, std::wstring(s_dev1.begin(), s_dev1.end()).c_str());
    // ASRL1 already binds s_dev1, so binding a new ASRL7 to it is refused; an unused path passes.
    // Neither call creates anything.
    EXPECT_EQ(createDelete->ValidateCreateNewProperties(serial, &tags, &detail), kE_InUse);
    serial->SetStringProperty(ztSysAttrTag_SerialPortBinding, L"/dev/ttyQV7");
    EXPECT_EQ(createDelete->ValidateCreateNewProperties(serial, &tags, &detail), S_OK);
    tags->Release();
    serial->Release();

    // deps is preset to 5, so reading 0 shows the refused delete still wrote it.
    int deps = 5;
    EXPECT_EQ(createDelete->DeleteItem(L"GPIB0::9::INSTR", -1, &deps, &detail), kE_CannotDelete);
    EXPECT_EQ(deps, 0);
    const std::wstring off(refused.begin(), refused.end());
    // With mode -1, the call returns S_OK but leaves the record in the file; mode 0 removes it.
    EXPECT_EQ(createDelete->DeleteItem(off.c_str(), -1, nullptr, nullptr), S_OK);
    EXPECT_NE(slurp(kConf).find(refused), std::string::npos);
    EXPECT_EQ(createDelete->DeleteItem(off.c_str(), 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(slurp(kConf).find(refused), std::string::npos);
    EXPECT_EQ(createDelete->DeleteItem(L"TCPIP0::nowhere::INSTR", 0, nullptr, nullptr), ZT_E_NOT_FOUND);
}

TEST_F(Expert, AnUnwritableFileIsAccessDenied) {
    // The file's place is taken by a folder: every attempt to replace it fails.
    ASSERT_EQ(std::remove(kConf), 0);
    ASSERT_EQ(mkdir(kConf, 0755), 0);
    // The call must take at least 45 ms before it returns kE_AccessDenied, which shows it retried
    // rather than failing at once.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(expert2->RenameAlias(L"USB0::0x1::0x2::SN::INSTR", L"usbdev", 0, nullptr, nullptr), kE_AccessDenied);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));  // 9 waits of 5 ms
    // The directory is removed so the next test's SetUp can write the config again.
    ASSERT_EQ(rmdir(kConf), 0);
}

TEST_F(Expert, StoreChangesReachTheClientInOrder) {
    ASSERT_EQ(plugPlay->RegisterNotificationCallback(&handler), S_OK);
    // The XML is built in /tmp, then rewritten into kStore in place under an exclusive flock with
    // truncate, write and fsync. The file therefore keeps its inode, and a reader that locks it
    // sees whole content. Each write's serial number is "S" plus the inner text's length, so
    // changing the inner text changes GPIB0::4's identity.
    auto write = [](const std::string& inner) {
        std::ofstream("/tmp/store.xml") << "<Root><Interfaces><Interface Name=\"GPIB0\">" << inner
                                        << "</Interfaces><Identification>"
                                           "<Resource Name=\"GPIB0::4::INSTR\" Manufacturer=\"M\" Model=\"DMM 7510\" "
                                           "SerialNum=\"S" << inner.size() << "\" FirmwareRev=\"1\"/>"
                                        << "</Identification></Root>";
        std::string cmd = std::string("python3 -c 'import fcntl,os\nf=open(\"") + kStore +
                          "\",\"r+\")\nfcntl.flock(f,fcntl.LOCK_EX)\nf.seek(0)\nf.truncate()\n"
                          "f.write(open(\"/tmp/store.xml\").read())\nf.flush()\nos.fsync(f.fileno())'";
        // An ASSERT here returns from the lambda only, not from the test.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    };
    write("<Resource Name=\"GPIB0::4::INSTR\"/><Resource Name=\"GPIB0::5::INSTR\"/></Interface>");
    // The search runs only after the expert has reacted to the first write.
    handler.waitFor(1);
    Collection found;
    ASSERT_EQ(expert->SearchForItemsAndProperties(&found), S_OK);
    IztSysPropertyBag* gpib = found.find(L"GPIB0::4::INSTR");
    ASSERT_NE(gpib, nullptr);
    EXPECT_EQ(integer(gpib, ztSysAttrTag_IsPresent), 1);
    EXPECT_EQ(uns(gpib, ztSysAttrTag_ConnectsToBusType), unsigned{kBusGpib});
    EXPECT_EQ(str(gpib, ztSysAttrTag_ModelName), L"DMM 7510");
    // The number is taken from the model name "DMM 7510".
    EXPECT_EQ(uns(gpib, ztSysAttrTag_ModelNameNumber), 7510u);

    // The baseline is read under the lock, because notifications may still be arriving.
    std::size_t before;
    {
        std::lock_guard<std::mutex> lock(handler.mutex);
        before = handler.events.size();
    }
    // 5 removed, 6 added, 4's identity changed: one update, three events.
    write("<Resource Name=\"GPIB0::4::INSTR\"/><Resource Name=\"GPIB0::6::INSTR\"/><Resource Name=\"x\"/></Interface>");
    // Three events arrive in order: removal (type 2) for GPIB0::5, addition (type 1), then update
    // (type 3) for GPIB0::4.
    handler.waitFor(before + 3);
    // The lock is held until the test ends, while the events are read.
    std::lock_guard<std::mutex> lock(handler.mutex);
    ASSERT_EQ(handler.events.size(), before + 3);
    EXPECT_EQ(handler.events[before].first, 2);
    EXPECT_EQ(handler.events[before].second, std::vector<std::wstring>{L"GPIB0::5::INSTR"});
    EXPECT_EQ(handler.events[before + 1].first, 1);
    EXPECT_EQ(handler.events[before + 2].first, 3);
    EXPECT_EQ(handler.events[before + 2].second, std::vector<std::wstring>{L"GPIB0::4::INSTR"});
}

TEST_F(Expert, IdentityAndImportAnswers) {
    GUID id{};
    ASSERT_EQ(expert->GetProductID(&id), S_OK);
    // Only the first field of the product ID is compared.
    EXPECT_EQ(id.Data1, 0x298C0BADu);
    wchar_t* text = nullptr;
    ASSERT_EQ(expert->GetProgrammaticName(&text), S_OK);
    EXPECT_EQ(std::wstring(text), L"qv-visa");
    QvSysFreeString(text);
    ASSERT_EQ(expert->GetProductVersion(&text), S_OK);
    EXPECT_EQ(std::wstring(text), L"20.0");
    QvSysFreeString(text);
    EXPECT_EQ(expert->GetProductDisplayName(nullptr), E_POINTER);
    EXPECT_EQ(expert2->SetPreferredLocale(1033), E_NOTIMPL);

    IztSysEnumPropertyTag* tags = nullptr;
    ASSERT_EQ(importExport->GetImportableTags(L"TCPIP0::h::INSTR", &tags), S_OK);
    // The array has room for eight tags, so got reveals the true count of five.
    unsigned all[8] = {};
    unsigned got = 0;
    tags->Next(8, all, &got);
    EXPECT_EQ(got, 5u);
    tags->Release();

    IztSysPropertyBag4* bag = newBag();
    // best and possible are preset to non-null markers, so the test can see which outputs each
    // call writes.
    wchar_t* best = reinterpret_cast<wchar_t*>(1);
    IztSysEnumStringList* possible = reinterpret_cast<IztSysEnumStringList*>(2);
    unsigned modes = 9;
    // A bag naming another expert gets S_OK, a null best match, modes 0, and an untouched possible
    // list.
    bag->SetStringProperty(ztSysAttrTag_DriverExpertName0, L"other");
    EXPECT_EQ(importExport->GetMatchingItems(bag, &best, &possible, &modes), S_OK);
    EXPECT_EQ(best, nullptr);
    EXPECT_EQ(modes, 0u);
    EXPECT_EQ(possible, reinterpret_cast<IztSysEnumStringList*>(2));  // untouched
    // This name differs from GetProgrammaticName's "qv-visa" only in case, and it matches.
    bag->SetStringProperty(ztSysAttrTag_DriverExpertName0, L"QV-VISA");
    bag->SetBooleanProperty(ztSysAttrTag_ItemIsDevice, 1);
    bag->SetUnsignedIntegerProperty(ztSysAttrTag_ConnectsToBusType, kBusTcpip);
    EXPECT_EQ(importExport->GetMatchingItems(bag, &best, &possible, &modes), S_OK);
    EXPECT_EQ(modes, 1u);
    EXPECT_EQ(possible, nullptr);
    bag->Release();
}

}  // namespace
