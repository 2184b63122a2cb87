// Engine helpers, identification and the configuration rewrite, without DNS-SD.
#include <dns_sd.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>
#include <set>
#include <sstream>

#include <qv/daemons/lxi/LxiIdentification.h>
#include <qv/daemons/lxi/LxiTargetMap.h>
#include <qv/daemons/lxi/LxiThreads.h>
#include <qv/testing/fixtures/lxi/http_stub.h>
#include <qv/daemons/lxi/nde.h>

namespace {

using lxi::LxiDevice;
using lxitest::HttpStub;
using lxitest::identification;

// ------------------------------------------------------------- adapters, TXT

TEST(NdeHelpers, ErrorMap) {
  // Each pair is a native DNS-SD code and the engine code expected for it. Values outside the
  // table (-1, 1, -65537, -65554) all give -3.
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 0},          {-65539, -5}, {-65540, -6}, {-65543, -12}, {-65544, -14}, {-65548, -11},
      {-65555, -13},   {-65556, -9}, {-65561, -9}, {-65563, -8},  {-65566, -15}, {-65568, -7},
      {-65537, -3},    {-1, -3},     {1, -3},      {-65554, -3},
  };
  for (auto [native, engine] : cases) EXPECT_EQ(nde::ConvertNativeError(native), engine) << native;
}

// An adapter index that is not in the table gives a nonzero result and leaves the output string
// untouched. CreateShortName joins the kind's prefix and the index.
TEST(NdeHelpers, AdapterNamesAndHostLabels) {
  std::string name = "unchanged";
  EXPECT_NE(nde::s_NetworkAdapters.GetShortName(4, name), 0);
  EXPECT_EQ(name, "unchanged");
  EXPECT_EQ(nde::NetworkAdapters::CreateShortName(nde::kAdapterWired, 4), "eth4");
  EXPECT_EQ(nde::NetworkAdapters::CreateShortName(nde::kAdapterWireless, 12), "wlan12");

  // Only the first label is kept, so a trailing ".local" or ".local." goes and an empty name stays
  // empty.
  const std::pair<std::string, std::string> hosts[] = {
      {"instr1.local.", "instr1"}, {"instr1", "instr1"}, {"", ""}, {".local", ""},
      // A label over 63 characters is cut, never overflowing the buffer.
      {std::string(70, 'a') + ".local", std::string(63, 'a')}, {std::string(300, 'b'), std::string(63, 'b')},
  };
  for (const auto &[target, expect] : hosts) {
    // The buffer is 8 bytes larger than kHostNameBuffer and filled with 'Z'. A 'Z' still at index
    // kHostNameBuffer shows that nothing was written past it.
    char out[nde::kHostNameBuffer + 8];
    memset(out, 'Z', sizeof out);
    nde::ndeInternalParseHostname(target.c_str(), out);
    EXPECT_EQ(out, expect);
    EXPECT_EQ(out[nde::kHostNameBuffer], 'Z') << "wrote past the 64 bytes";
  }
}

// Builds the TXT wire format, with a length byte before each item: {"ab", "c"} gives
// "\x02ab\x01c".
std::string txt(std::initializer_list<std::string> items) {
  std::string r;
  for (const auto &i : items) {
    r.push_back(static_cast<char>(i.size()));
    r += i;
  }
  return r;
}

// The stale key disappears, so parsing clears the map first. Keys match regardless of case. Of
// "Model=A" and "model=B", the later one supplies both the stored key and the value.
TEST(NdeHelpers, TxtRecords) {
  nde::ResolveMap m;
  m["stale"] = L"x";
  const std::string rec = txt({"Model=A", "model=B", "Bad=\xff\xfe", "flag", "Empty=", "Manufacturer=Corvane"});
  nde::ndeInternalParseTXTRecord(static_cast<uint16_t>(rec.size()),
                                 reinterpret_cast<const unsigned char *>(rec.data()), m);
  EXPECT_EQ(m.count("stale"), 0u);
  ASSERT_EQ(m.count("MODEL"), 1u);
  EXPECT_EQ(m.find("model")->first, "model") << "the later spelling wins";
  EXPECT_EQ(m["Model"], L"B");
  EXPECT_EQ(m.count("Bad"), 0u) << "values that are not UTF-8 are left out";
  EXPECT_EQ(m["flag"], L"");
  EXPECT_EQ(m["Empty"], L"");
  EXPECT_EQ(m["Manufacturer"], L"Corvane");

  // Malformed records: lengths running past the end, zero-length items.
  const std::string bad[] = {std::string("\x20short", 6), std::string("\0\0\x03a=b", 6), std::string(1, '\xff')};
  for (const auto &b : bad) {
    nde::ResolveMap r;
    nde::ndeInternalParseTXTRecord(static_cast<uint16_t>(b.size()),
                                   reinterpret_cast<const unsigned char *>(b.data()), r);
  }
}

// Without a DNS-SD service no browse starts; the browse loop ends and a stop
// still returns.
TEST(NdeHelpers, StopWhenNoBrowseStarted) {
  // The browse loop runs on its own thread. With no service it returns a negative code that is not
  // the timeout code.
  auto map = std::make_shared<lxi::LxiTargetMap>();
  lxi::LxiServiceBrowseThread browse(map);
  std::atomic<int> result{99};
  std::thread t([&] { result = browse.browseLoop(); });
  t.join();
  EXPECT_LT(result, 0);
  EXPECT_NE(result, nde::kTimeout);
  browse.signalExit();  // returns: the loop's end set the event
  nde::InstanceSet set;
  EXPECT_LT(nde::nde_browse("_lxi._tcp", "local", set, 1), 0);
  std::map<nde::mDNSServiceInstance, nde::ResolveMap> scan;
  // A zero time limit is rejected as a bad parameter before any scan.
  EXPECT_EQ(nde::nde_scan("_lxi._tcp", "local", scan, 0), nde::kBadParam);
}

// ------------------------------------------------------------ normalisation

TEST(LxiIdentification, ResourceStringShapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"TCPIP0::192.168.1.5::inst0::INSTR", "TCPIP0::192.168.1.5::inst0::INSTR"},
      {"tcpip::192.168.1.5::INSTR", "TCPIP0::192.168.1.5::inst0::INSTR"},
      {"TCPIP::192.168.1.5", "TCPIP0::192.168.1.5::inst0::INSTR"},
      {"TCPIP0::192.168.1.5::5025::SOCKET", "TCPIP0::192.168.1.5::5025::SOCKET"},
      {"tcpip0::192.168.1.5::5025::socket", "TCPIP0::192.168.1.5::5025::SOCKET"},
      {"TCPIP0::h::0::SOCKET", "TCPIP0::h::0::SOCKET"},
      {"TCPIP0::192.168.1.5::hislip0::4880::INSTR", "TCPIP0::192.168.1.5::hislip0::4880::INSTR"},
      {"TCPIP0::192.168.1.5::hislip0::0::INSTR", "TCPIP0::192.168.1.5::hislip0::INSTR"},
      {"TCPIP00::h::INSTR", "TCPIP0::h::inst0::INSTR"},
      {"TCPIP0::h::gpib0,5", "TCPIP0::h::gpib0,5::INSTR"},
      {"TCPIP0::h::INSTRUMENT", "TCPIP0::h::INSTRUMENT::INSTR"},
      {"TCPIP0::h::dev::65535::INSTR", "TCPIP0::h::dev::65535::INSTR"},
  };
  for (auto [in, out] : cases) {
    std::string s = in;
    EXPECT_TRUE(LxiDevice::CheckAndFixRsrcString(s)) << in;
    EXPECT_EQ(s, out);
  }
  // Rejected shapes include: boards other than 0, other interface types, a non-numeric port, port
  // 65536, single colons, empty host or device parts, and a 256-character host. Every rejected
  // string must come back unchanged.
  const std::string rejected[] = {
      "TCPIP1::192.168.1.5::INSTR", "GPIB0::5::INSTR",        "TCPIP0",
      "TCPIP0::h::50a5::SOCKET",    "TCPIP99999::h::INSTR",   "TCPIP0::",
      "TCPIP0:h::INSTR",            "TCPIP0::h:x::INSTR",     "TCPIP0::h::dev::65536::INSTR",
      "TCPIP0::::SOCKET",           "TCPIP0::h::dev:1::INSTR", "TCPIP0::" + std::string(256, 'h') + "::INSTR",
      "TCPIP0::h::dev::",           "TCPIP",                  "TCPIP0::h::::INSTR",
  };
  for (const auto &in : rejected) {
    std::string s = in;
    EXPECT_FALSE(LxiDevice::CheckAndFixRsrcString(s)) << in;
    EXPECT_EQ(s, in);
  }
}

// ----------------------------------------------------------- identification

class Identification : public ::testing::Test {
 protected:
  // curl is set up once per suite. Rewrite inherits this by deriving from this fixture.
  static void SetUpTestSuite() { ASSERT_TRUE(lxi::LxiCommon::initCurl()); }
  static void TearDownTestSuite() { lxi::LxiCommon::cleanupCurl(); }
};

TEST_F(Identification, DocumentsGatewaysAndFailures) {
  HttpStub http("127.0.0.2");
  ASSERT_TRUE(http.ok());
  // The root document contains a padded manufacturer, a GPIB resource that must be dropped, and an
  // x:Model that must not override lxi:Model. Its three connected devices are a relative path, an
  // absolute URL and a path answered with 500.
  http.set("/lxi/identification",
           {200, identification("<lxi:Manufacturer> Corvane </lxi:Manufacturer><lxi:Model>DMM7</lxi:Model>"
                                "<SerialNumber>42</SerialNumber><FirmwareRevision>1.2</FirmwareRevision>"
                                "<Interface><InstrumentAddressString>TCPIP::127.0.0.2::INSTR</InstrumentAddressString>"
                                "<InstrumentAddressString>GPIB0::1::INSTR</InstrumentAddressString>"
                                "<InstrumentAddressString>TCPIP0::127.0.0.2::5025::SOCKET</InstrumentAddressString>"
                                "</Interface><x:Model>ignored</x:Model>"
                                "<ConnectedDevices><DeviceURI>/dev1/</DeviceURI>"
                                "<DeviceURI>http://127.0.0.2/dev2/</DeviceURI><DeviceURI>/dev3/</DeviceURI>"
                                "</ConnectedDevices>",
                                "lxi:"),
            false});
  http.set("/dev1/lxi/identification",
           {200, identification("<InstrumentAddressString>TCPIP0::127.0.0.2::gpib0,3::INSTR</InstrumentAddressString>"),
            false});
  http.set("/dev2/lxi/identification",
           {200, identification("<Model>Scope</Model><InstrumentAddressString>TCPIP0::127.0.0.2::inst1::INSTR"
                                "</InstrumentAddressString>"),
            false});
  http.set("/dev3/lxi/identification", {500, "", false});

  lxi::LxiTarget target("instr", "127.0.0.2");
  std::vector<lxi::tNameAndIp> rs;
  // The call reports failure, yet keeps the resources read from every device that answered.
  EXPECT_FALSE(target.getAllResourceStrings(rs)) << "the third connected device fails";
  std::vector<std::string> names;
  for (auto &r : rs) {
    names.push_back(r.name);
    EXPECT_EQ(r.ip, "127.0.0.2");
  }
  // The root's normalised resources come first, then each connected device in document order.
  EXPECT_EQ(names, (std::vector<std::string>{"TCPIP0::127.0.0.2::inst0::INSTR", "TCPIP0::127.0.0.2::5025::SOCKET",
                                             "TCPIP0::127.0.0.2::gpib0,3::INSTR", "TCPIP0::127.0.0.2::inst1::INSTR"}));
  lxi::tLxiAttributes a;
  // Attributes come from the document that listed the resource, so inst1 carries "Scope".
  ASSERT_TRUE(target.getAttributesForRsrc("TCPIP0::127.0.0.2::5025::SOCKET", a));
  EXPECT_EQ(a.manufacturer, "Corvane");
  EXPECT_EQ(a.model, "DMM7");
  EXPECT_EQ(a.serialNumber, "42");
  ASSERT_TRUE(target.getAttributesForRsrc("TCPIP0::127.0.0.2::inst1::INSTR", a));
  EXPECT_EQ(a.model, "Scope");
  // Lookup by the unnormalised spelling finds nothing.
  EXPECT_FALSE(target.getAttributesForRsrc("TCPIP0::127.0.0.2::INSTR", a));

  // Every device asked once, failures included.
  rs.clear();
  // A second full read sends no request: the results, the failure included, are kept by the
  // target.
  target.getAllResourceStrings(rs);
  for (const char *p : {"/lxi/identification", "/dev1/lxi/identification", "/dev2/lxi/identification",
                        "/dev3/lxi/identification"})
    EXPECT_EQ(http.requests(p), 1) << p;
}

TEST_F(Identification, BadDocumentsAndHosts) {
  HttpStub http("127.0.0.3");
  ASSERT_TRUE(http.ok());
  struct Case {
    const char *name;
    HttpStub::Reply reply;
    int32_t status;
    size_t resources;
  } cases[] = {
      {"not found", {404, "", false}, static_cast<int32_t>(0xBFFF0011), 0},
      {"malformed keeps what came before",
       {200, "<LXIDevice><InstrumentAddressString>TCPIP::h</InstrumentAddressString><Model>x</Mod", false}, 0, 1},
      {"not UTF-8", {200, "<LXIDevice><Model>\xc3\x28</Model></LXIDevice>", false}, 0, 0},
      {"text that is not UTF-8",
       {200,
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><LXIDevice><InstrumentAddressString>TCPIP::h"
        "</InstrumentAddressString><Model>\xe9</Model></LXIDevice>",
        false},
       0, 1},
      {"deeply nested", {200, std::string(20000, '<') + "", false}, 0, 0},
      {"too large", {200, std::string(LxiDevice::kMaxDocument + 10, ' '), false}, static_cast<int32_t>(0xBFFF0011),
       0},
  };
  // The body given in the deeply nested case is replaced here. Five thousand levels of <a>
  // surround one resource, which must still be found.
  std::string nested;
  for (int i = 0; i < 5000; ++i) nested += "<a>";
  nested += "<InstrumentAddressString>TCPIP::n</InstrumentAddressString>";
  for (int i = 0; i < 5000; ++i) nested += "</a>";
  cases[4].reply.body = "<LXIDevice>" + nested + "</LXIDevice>";
  cases[4].resources = 1;
  for (auto &c : cases) {
    http.set("/lxi/identification", c.reply);
    // A fresh device for each case, so no earlier result is reused.
    LxiDevice d("h", "127.0.0.3", "/", 0);
    std::vector<lxi::tNameAndIp> rs;
    EXPECT_EQ(d.getAllResourceStrings(rs), c.status) << c.name;
    EXPECT_EQ(rs.size(), c.resources) << c.name;
  }
  // Nobody listening; a host that never answers is given up after the
  // request's time limit (measured in the benchmarks, not here).
  LxiDevice nobody("h", "127.0.0.9", "/", 0);
  std::vector<lxi::tNameAndIp> rs;
  EXPECT_EQ(nobody.getAllResourceStrings(rs), static_cast<int32_t>(0xBFFF0011));
}

// One instrument may list any number of connected devices and resources; it
// is read from a bounded number of documents and adds a bounded number of
// resources.
TEST_F(Identification, OneInstrumentCostsBoundedDocumentsAndResources) {
  HttpStub http("127.0.0.5");
  ASSERT_TRUE(http.ok());
  std::string uris, resources;
  // Each connected device gets a distinct address 10.1.(i/250).(i%250); i = 1999 gives 10.1.7.249.
  for (int i = 0; i < 2000; ++i) {
    const std::string dev = "/d" + std::to_string(i) + "/";
    uris += "<DeviceURI>" + dev + "</DeviceURI>";
    http.set(dev + "lxi/identification",
             {200,
              identification("<InstrumentAddressString>TCPIP::10.1." + std::to_string(i / 250) + "." +
                             std::to_string(i % 250) + "::INSTR</InstrumentAddressString>"),
              false});
  }
  for (int i = 0; i < 200; ++i)
    resources +=
        "<InstrumentAddressString>TCPIP::127.0.0.5::inst" + std::to_string(i) + "::INSTR</InstrumentAddressString>";
  http.set("/lxi/identification",
           {200, identification(resources + "<ConnectedDevices>" + uris + "</ConnectedDevices>"), false});
  lxi::LxiTarget target("gw", "127.0.0.5");
  std::vector<lxi::tNameAndIp> rs;
  EXPECT_TRUE(target.getAllResourceStrings(rs));
  // Only the root and the first kMaxConnectedDevices connected devices are fetched.
  EXPECT_EQ(http.requests(), 1 + static_cast<int>(LxiDevice::kMaxConnectedDevices));
  // Up to 200 own resources plus 2000 device resources are cut to kMaxResources.
  EXPECT_EQ(rs.size(), lxi::LxiTarget::kMaxResources);
  EXPECT_EQ(rs.front().name, "TCPIP0::127.0.0.5::inst0::INSTR") << "the document's own resources come first";
  rs.clear();
  target.getAllResourceStrings(rs);
  EXPECT_EQ(http.requests(), 1 + static_cast<int>(LxiDevice::kMaxConnectedDevices)) << "nothing is read again";
}

// ----------------------------------------------------------- control socket

int connectTo(unsigned port) {
  // Returns -1 when the connection fails.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The reply to a refresh, waiting at most as long as one silent client may
// hold a serial server, so a server that waits on silent clients fails here.
std::string refresh(unsigned port) {
  // Gives "no connection" when it cannot connect, and an empty string when no byte arrives within
  // half of kReceiveTimeoutMs.
  int fd = connectTo(port);
  if (fd < 0) return "no connection";
  std::string reply;
  if (send(fd, "R", 1, MSG_NOSIGNAL) == 1) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (poll(&p, 1, static_cast<int>(lxi::LxiDiscoverySocketThread::kReceiveTimeoutMs) / 2) > 0 &&
        recv(fd, &c, 1, 0) == 1)
      reply.assign(1, c);
  }
  close(fd);
  return reply;
}

// No client ends the control thread, and clients that say nothing delay no
// one; only the daemon's own stop ends it.
TEST(ControlSocket, SurvivesAnyClient) {
  std::filesystem::create_directories("/Library/Preferences/QVvisa");
  auto map = std::make_shared<lxi::LxiTargetMap>();
  lxi::LxiDiscoverySocketThread control(map);
  ASSERT_EQ(control.initializeSocket(), 0);
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    control.socketLoop();
    ended = true;
  });
  std::vector<int> silent;
  // One hundred clients stay connected and never send anything; a refresh must still be answered
  // in time.
  for (int i = 0; i < 100; ++i) silent.push_back(connectTo(control.port()));
  EXPECT_EQ(refresh(control.port()), "R") << "silent clients hold no one up";

  // Sends nothing, an unexpected byte, unknown bytes, and 4096 bytes. Each client closes before
  // the next refresh.
  const std::string hostile[] = {"", "S", "XYZ", std::string(4096, 'S')};
  for (const auto &bytes : hostile) {
    int fd = connectTo(control.port());
    ASSERT_GE(fd, 0);
    if (!bytes.empty()) send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    close(fd);
    EXPECT_EQ(refresh(control.port()), "R") << "after a client sending " << bytes.size() << " bytes";
  }
  // A client that asks and goes before the answer.
  {
    int fd = connectTo(control.port());
    send(fd, "R", 1, MSG_NOSIGNAL);
    // Linger on with a zero timeout makes close send a reset instead of a normal close.
    linger off{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);  // a reset, as a killed client gives
    close(fd);
  }
  EXPECT_EQ(refresh(control.port()), "R");
  // None of the clients above may have ended the loop.
  EXPECT_FALSE(ended);
  for (int fd : silent) close(fd);

  // Only signalExit ends the loop; the join then returns.
  control.signalExit();
  loop.join();
  EXPECT_TRUE(ended);
}

// ------------------------------------------------------------------ rewrite

const char *const kConfPath = "/Library/Preferences/QVvisa/visaconf.ini";

void writeConf(const std::string &text) {
  std::filesystem::create_directories("/Library/Preferences/QVvisa");
  std::ofstream(kConfPath, std::ios::trunc) << text;
}

std::string readConf() {
  std::stringstream ss;
  ss << std::ifstream(kConfPath).rdbuf();
  return ss.str();
}

// Needs the newline after the line, so the text's last line must end with one.
bool has(const std::string &conf, const std::string &line) { return conf.find(line + "\n") != std::string::npos; }

// A multiset ignores line order but still counts duplicate lines.
std::multiset<std::string> lines(const std::string &text) {
  std::multiset<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.insert(l);
  return out;
}

nde::mDNSServiceInstance instance(const char *name) { return {name, "_lxi._tcp", "local", 1, -1}; }

class Rewrite : public Identification {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http2.ok() && http4.ok());
    http2.set("/lxi/identification",
              {200, identification("<InstrumentAddressString>TCPIP0::127.0.0.2::inst0::INSTR</InstrumentAddressString>"),
               false});
    http4.set("/lxi/identification",
              {200, identification("<InstrumentAddressString>tcpip0::127.0.0.2::INSTR</InstrumentAddressString>"
                                   "<InstrumentAddressString>TCPIP0::10.0.0.5::inst0::INSTR</InstrumentAddressString>"
                                   "<InstrumentAddressString>TCPIP::127.0.0.4::INSTR</InstrumentAddressString>"),
               false});
  }
  HttpStub http2{"127.0.0.2"}, http4{"127.0.0.4"};
};

TEST_F(Rewrite, KeepsStaticOtherBoardsAndAliases) {
  // Four entries: a static board-0 entry, a board-1 entry, and two discovered board-0 entries. Two
  // aliases point at the static entry and at 9.9.9.9.
  writeConf(
      "[TCPIP-RSRCS]\nNumOfResources=4\n"
      "Name0=\"TCPIP0::10.0.0.5::inst0::INSTR\"\nEnabled0=1\nStatic0=1\n"
      "Name1=\"TCPIP1::1.2.3.4::inst0::INSTR\"\nEnabled1=1\nStatic1=0\n"
      "Name2=\"TCPIP0::9.9.9.9::inst0::INSTR\"\nEnabled2=1\nStatic2=0\n"
      "Name3=\"TCPIP0::8.8.8.8::inst0::INSTR\"\nEnabled3=1\nStatic3=0\n"
      "[ALIASES]\nNumAliases=2\nAlias0=\"'mine','TCPIP0::10.0.0.5::inst0::INSTR'\"\n"
      "Alias1=\"'gone','TCPIP0::9.9.9.9::inst0::INSTR'\"\n");
  lxi::LxiTargetMap map;
  map.addLxiTarget(instance("a"), "a", "127.0.0.2");
  map.addLxiTarget(instance("b"), "b", "127.0.0.4");
  ASSERT_EQ(map.pushToINI(), 0);
  std::string conf = readConf();
  EXPECT_TRUE(has(conf, "Name0=\"TCPIP0::10.0.0.5::inst0::INSTR\"")) << conf;
  EXPECT_TRUE(has(conf, "Static0=1"));
  EXPECT_NE(conf.find("TCPIP1::1.2.3.4::inst0::INSTR"), std::string::npos) << "board 1 is never removed";
  EXPECT_EQ(conf.find("8.8.8.8"), std::string::npos) << "a vanished discovered entry goes";
  EXPECT_NE(conf.find("'gone','TCPIP0::9.9.9.9::inst0::INSTR'"), std::string::npos) << "its alias stays";
  EXPECT_EQ(conf.find("10.0.0.5::inst0::INSTR\"\nEnabled", conf.find("10.0.0.5") + 1), std::string::npos)
      << "a static entry is not added again";
  EXPECT_NE(conf.find("\"TCPIP0::127.0.0.2::inst0::INSTR\""), std::string::npos);
  EXPECT_EQ(conf.find("tcpip0::127.0.0.2"), std::string::npos) << "the first spelling collected wins";
  EXPECT_NE(conf.find("\"TCPIP0::127.0.0.4::inst0::INSTR\""), std::string::npos);

  // Idempotent: the same entries (the order of keys may change).
  ASSERT_EQ(map.pushToINI(), 0);
  EXPECT_EQ(lines(readConf()), lines(conf));

  // Targets gone: discovered entries leave, their aliases stay alias-only and
  // become full entries again when the resource comes back.
  {
    // at points at "NumAliases="; the length up to the next newline covers that line only. The
    // replacement adds Alias2 and keeps the newline that follows.
    std::string withAlias = conf;
    // Give a discovered entry an alias, as a user would.
    size_t at = withAlias.find("NumAliases=");
    withAlias.replace(at, withAlias.find('\n', at) - at, "NumAliases=3\nAlias2=\"'dmm','TCPIP0::127.0.0.4::inst0::INSTR'\"");
    writeConf(withAlias);
  }
  // A map with no targets removes every discovered entry but keeps static entries and aliases.
  lxi::LxiTargetMap empty;
  ASSERT_EQ(empty.pushToINI(), 0);
  conf = readConf();
  EXPECT_EQ(conf.find("\"TCPIP0::127.0.0.4::inst0::INSTR\"\nEnabled"), std::string::npos) << conf;
  EXPECT_NE(conf.find("'dmm','TCPIP0::127.0.0.4::inst0::INSTR'"), std::string::npos);
  EXPECT_TRUE(has(conf, "Name0=\"TCPIP0::10.0.0.5::inst0::INSTR\""));
  // Pushing the original targets again restores the full entry beside its alias.
  ASSERT_EQ(map.pushToINI(), 0);
  conf = readConf();
  EXPECT_NE(conf.find("'dmm','TCPIP0::127.0.0.4::inst0::INSTR'"), std::string::npos);
  EXPECT_NE(conf.find("\"TCPIP0::127.0.0.4::inst0::INSTR\"\nEnabled"), std::string::npos) << conf;
}

TEST_F(Rewrite, EmptyConfigurationAndSnapshots) {
  writeConf("");
  lxi::LxiTargetMap map;
  map.addLxiTarget(instance("a"), "a", "127.0.0.2");
  // Same instance name, different address: the first address stays, so the file holds one
  // resource.
  map.addLxiTarget(instance("a"), "a", "127.0.0.4");  // already there: discarded
  ASSERT_EQ(map.pushToINI(), 0);
  std::string conf = readConf();
  EXPECT_TRUE(has(conf, "NumOfResources=1")) << conf;
  EXPECT_TRUE(has(conf, "Name0=\"TCPIP0::127.0.0.2::inst0::INSTR\""));

  // Snapshot merge: "a" stays, "c" is new (handed to the callback), "b" never was.
  std::vector<std::string> queued;
  auto cb = [](const nde::mDNSServiceInstance &i, void *ctx) {
    static_cast<std::vector<std::string> *>(ctx)->push_back(i.name);
  };
  // "A" matches the existing "a", which stays; only "c" reaches the callback. This snapshot keeps
  // every target and the result is false.
  EXPECT_FALSE(map.updateLxiTargetMap({instance("A"), instance("c")}, &queued, cb));
  EXPECT_EQ(queued, std::vector<std::string>{"c"});
  // With "a" gone from the snapshot the result is true. "c" was only queued, so the map ends
  // empty.
  EXPECT_TRUE(map.updateLxiTargetMap({instance("c")}, &queued, cb));
  EXPECT_EQ(map.size(), 0u);
}

}  // namespace
