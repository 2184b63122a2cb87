// LXI identification: the instrument's identification document, read over
// HTTP and parsed with expat into normalised VISA resource strings and the
// identity fields; one device per document, one target per instrument.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lxi {

// The daemon's process-wide start and clean-up of the HTTP client.
class LxiCommon {
 public:
  static bool initCurl();
  static void cleanupCurl();
  static bool curlStarted();
};

struct tNameAndIp {
  std::string name;
  std::string ip;
};

struct tLxiAttributes {
  std::string manufacturer, model, serialNumber, firmwareRevision, lxiVersion, lxiClass;
};

class LxiDevice {
 public:
  LxiDevice(const std::string &hostName, const std::string &address, const std::string &path, int32_t deviceIndex);

  int32_t getAllResourceStrings(std::vector<tNameAndIp> &out);
  bool getAttributesForRsrc(const std::string &rsrc, tLxiAttributes &out);
  std::string getManufacturer();
  std::string getModel();
  std::string getSerialNumber();
  std::string getFirmwareRev();
  int32_t getConnDevCount(uint64_t &count);
  int32_t getConnDevUris(std::vector<std::string> &out);
  int32_t getIdentificationAndGatherInfo();
  int32_t getStatus() const { return status_; }

  // Normalises a TCPIP resource string in place; false (unchanged) when it
  // has none of the accepted shapes.
  static bool CheckAndFixRsrcString(std::string &rsrc);

  // Longest identification document accepted, in bytes.
  static constexpr size_t kMaxDocument = 1 << 20;
  // What one document may list; the rest is ignored.
  static constexpr size_t kMaxResourceStrings = 64;
  static constexpr size_t kMaxConnectedDevices = 32;

  // The request gives up at this time (besides its own limits).
  void setDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

 private:
  friend struct DeviceParser;
  int32_t httpGet(const std::string &url);
  void gatherRelevantInfo();
  void attributes(tLxiAttributes &out) const;

  void *parser_ = nullptr;  // the expat parser while a document is parsed
  std::string charData_;
  std::string path_;
  std::string hostName_;
  std::string address_;
  std::string document_;
  std::string manufacturer_, model_, serialNumber_, firmwareRevision_, lxiVersion_, lxiClass_;
  std::vector<std::string> resourceStrings_;
  bool fetched_ = false;
  int32_t deviceIndex_;
  std::vector<std::string> connectedDeviceUris_;
  int32_t status_ = 0;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

// Everything a target needs is read by its constructor (its own document and
// those of its connected devices), so a target, once made, never waits on the
// network. What one instrument may cost is bounded: at most
// 1 + kMaxConnectedDevices documents, all read within kBudget, and at most
// kMaxResources resource strings.
class LxiTarget {
 public:
  static constexpr size_t kMaxResources = 64;
  static constexpr std::chrono::seconds kBudget{60};

  LxiTarget(const std::string &hostName, const std::string &address);
  bool getAllResourceStrings(std::vector<tNameAndIp> &out);
  bool getAttributesForRsrc(const std::string &rsrc, tLxiAttributes &out);
  const std::string &hostName() const { return hostName_; }
  const std::string &address() const { return address_; }

 private:
  std::string hostName_;
  std::string address_;
  std::unique_ptr<LxiDevice> mainDevice_;
  uint64_t connectedDeviceCount_ = 0;
  std::vector<std::unique_ptr<LxiDevice>> connectedDevices_;
};

// A small file logger, off until a file name is set.
class CLxiLogger {
 public:
  static void setFileName(const std::string &name);
  static void log(const char *text);
  static void printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
};

}  // namespace lxi
