// The installed system and a simulated USB bus in the test's sandbox: tests
// drive UsbLink through the VISA API against USBTMC and RAW device models.
#pragma once

#include <qv/testing/sim/usb/Models.h>

#include <visa.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace usbtest {

// The bus serves every process of the sandbox; created before the VISA
// library first loads the carriol (the USB backend is chosen then).
qv::usbsim::Bus& bus();

class UsbTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a device in; unplugged again at the end of the test.
    uint32_t plug(std::shared_ptr<qv::usbsim::Device> device);
    ViSession open(const std::string& name, ViStatus expected = VI_SUCCESS);
    void write(ViSession vi, const std::string& text);
    ViStatus read(ViSession vi, std::string& out, ViUInt32 max = 256);
    std::string query(ViSession vi, const std::string& text);
    std::vector<std::string> find(const std::string& expr, ViStatus* status = nullptr);

    ViSession m_rm = VI_NULL;
    std::vector<uint32_t> m_plugged;
    static uint32_t s_nextLocation;
};

}  // namespace usbtest
