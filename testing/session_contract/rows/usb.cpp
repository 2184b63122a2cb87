// The USB carriol's USB INSTR (a USB488 instrument) and USB RAW (the
// vendor-class echo device) on the simulated bus. The bus serves from this
// process for every process of the sandbox; it starts with the rows'
// announcement, before any resource manager loads the carriol, which picks
// its USB backend then. A USB interface is claimed by one process, and every
// session on a device shares its one message stream.
#include <qv/testing/Contract.h>
#include <qv/usbsim/Bus.h>
#include <qv/usbsim/Models.h>

#include <memory>

namespace {

namespace usbsim = qv::usbsim;

struct Devices {
    std::shared_ptr<usbsim::UsbtmcInstrument> instr;
    std::shared_ptr<usbsim::RawDevice> raw;
};

// Plugged once; the bus lives as long as the process (the carriol's
// completions may arrive while statics are destroyed).
const Devices& devices() {
    static const Devices d = [] {
        auto* bus = new usbsim::Bus;
        Devices p;
        p.instr = std::make_shared<usbsim::UsbtmcInstrument>(usbsim::specs::usb488(0x1234, 0x5678, "CONTRACT"));
        p.raw = std::make_shared<usbsim::RawDevice>(usbsim::specs::raw(0x2345, 0x0001, "CONTRACT"));
        bus->plug(p.instr, 0x14100000);
        bus->plug(p.raw, 0x14200000);
        return p;
    }();
    return d;
}

qv::testing::tContractRow usbRow(const char* name, const char* resource) {
    qv::testing::tContractRow row;
    row.name = name;
    row.resource = resource;
    row.announce = [] { return devices().instr && devices().raw; };
    row.oneProcess = true;
    row.sharedLine = true;
    return row;
}

qv::testing::tContractRow instrRow() {
    auto row = usbRow("USBINSTR", "USB0::0x1234::0x5678::CONTRACT::INSTR");
    row.echo = [](const std::string& payload) { return "ECHO " + payload + "\n"; };
    return row;
}

qv::testing::tContractRow rawRow() {
    auto row = usbRow("USBRAW", "USB0::0x2345::0x0001::CONTRACT::RAW");
    row.echo = [](const std::string& payload) { return payload + "\n"; };
    row.readsToLineFeed = true;  // a stream of bytes, no messages
    return row;
}

QV_CONTRACT_ROW(instrRow());
QV_CONTRACT_ROW(rawRow());

}  // namespace
