/*
 * Checks the VXI-11 server against a libtirpc client found through the portmapper, so requests are
 * encoded by the RPC library and not by the server's own code. Each test starts the server on an
 * ephemeral port and requires it to be registered with the portmapper. It then creates a TCP
 * client to the core program; teardown destroys the client before stopping the server. The tests
 * cover link creation, writes and reads with their end reasons, the server's timeout, link
 * destruction and scripted errors. They also cover a service request sent over an interrupt
 * channel the test listens on, decoded back into an RPC call.
 */
#include <qv/testing/sim/instrument/Vxi11Server.h>

#include "vxi11.h"

#include <rpc/rpc.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace qv::siminstr {
namespace {

// A libtirpc client found through the portmapper: an encoder independent of
// the carriol's own.
class Vxi11ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(m_server.start(0), 0);
        ASSERT_TRUE(m_server.registered());
        // clnt_create asks the portmapper for the core program's port, so it fails if registration
        // did not happen.
        m_client = clnt_create("127.0.0.1", DEVICE_CORE, DEVICE_CORE_VERSION, "tcp");
        ASSERT_NE(m_client, nullptr) << clnt_spcreateerror("clnt_create");
    }
    void TearDown() override {
        if (m_client) clnt_destroy(m_client);
        m_server.stop();
    }

    template <typename A, typename R>
    void call(u_long proc, bool_t (*enc)(XDR*, A*), A* args, bool_t (*dec)(XDR*, R*), R* res) {
        timeval tv{5, 0};
        ASSERT_EQ(clnt_call(m_client, proc, reinterpret_cast<xdrproc_t>(enc), reinterpret_cast<caddr_t>(args),
                            reinterpret_cast<xdrproc_t>(dec), reinterpret_cast<caddr_t>(res), tv),
                  RPC_SUCCESS);
    }

    Create_LinkResp link(const char* device) {
        Create_LinkParms a{};
        a.device = const_cast<char*>(device);
        Create_LinkResp r{};
        call(create_link, xdr_Create_LinkParms, &a, xdr_Create_LinkResp, &r);
        return r;
    }

    InstrumentModel m_model{"Corvane,SIM-1000,SN0001,1.0"};
    Vxi11Server m_server{m_model};
    CLIENT* m_client = nullptr;
};

TEST_F(Vxi11ServerTest, QueryThroughPortmapper) {
    const Create_LinkResp l = link("inst0");
    ASSERT_EQ(l.error, 0);
    EXPECT_EQ(l.abortPort, m_server.abortPort());
    // 1024 is the largest write the server says it takes in one call.
    EXPECT_EQ(l.maxRecvSize, 1024u);

    char text[] = "*IDN?\n";
    Device_WriteParms w{};
    w.lid = l.lid;
    w.io_timeout = 1000;
    // 8 is the VXI-11 END flag: this data ends the message.
    w.flags = 8;
    w.data.data_len = 6;
    w.data.data_val = text;
    Device_WriteResp wr{};
    call(device_write, xdr_Device_WriteParms, &w, xdr_Device_WriteResp, &wr);
    EXPECT_EQ(wr.error, 0);
    EXPECT_EQ(wr.size, 6u);

    // A short request count ends with REQCNT, the rest with END.
    Device_ReadParms r{};
    r.lid = l.lid;
    // Seven bytes leave the reply unfinished, so the reason is 1 (REQCNT) rather than 4 (END).
    r.requestSize = 7;
    r.io_timeout = 1000;
    Device_ReadResp rr{};
    call(device_read, xdr_Device_ReadParms, &r, xdr_Device_ReadResp, &rr);
    EXPECT_EQ(rr.error, 0);
    EXPECT_EQ(rr.reason, 1);
    EXPECT_EQ(std::string(rr.data.data_val, rr.data.data_len), "Corvane");
    // Frees the buffer XDR allocated for the read data before rr is reused.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_Device_ReadResp), reinterpret_cast<char*>(&rr));
    r.requestSize = 100;
    rr = {};
    call(device_read, xdr_Device_ReadParms, &r, xdr_Device_ReadResp, &rr);
    EXPECT_EQ(rr.reason, 4);
    EXPECT_EQ(std::string(rr.data.data_val, rr.data.data_len), ",SIM-1000,SN0001,1.0\n");
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_Device_ReadResp), reinterpret_cast<char*>(&rr));

    // Nothing left: the instrument's own timeout.
    r.io_timeout = 50;
    rr = {};
    call(device_read, xdr_Device_ReadParms, &r, xdr_Device_ReadResp, &rr);
    // 15 is the VXI-11 I/O timeout error, returned after the 50 ms io_timeout passes with no
    // output left.
    EXPECT_EQ(rr.error, 15);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_Device_ReadResp), reinterpret_cast<char*>(&rr));

    Device_Error de{};
    Device_Link lid = l.lid;
    call(destroy_link, xdr_Device_Link, &lid, xdr_Device_Error, &de);
    EXPECT_EQ(de.error, 0);
    // A second destroy of the same link must be refused.
    call(destroy_link, xdr_Device_Link, &lid, xdr_Device_Error, &de);
    EXPECT_EQ(de.error, 4);  // no such link any more
}

TEST_F(Vxi11ServerTest, UnknownDeviceAndScriptedErrors) {
    // 3 means the device cannot be reached: this server offers only inst0.
    EXPECT_EQ(link("gpib0,5").error, 3);
    // Makes the next create_link call (procedure 10) fail with error 9; the call after it succeeds
    // again.
    m_server.failNext(10, 9);
    EXPECT_EQ(link("inst0").error, 9);
    EXPECT_EQ(link("inst0").error, 0);
}

TEST_F(Vxi11ServerTest, ServiceRequestReachesInterruptChannel) {
    const Create_LinkResp l = link("inst0");
    ASSERT_EQ(l.error, 0);

    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    // getsockname gives the port the system chose when binding to port 0, which the server must
    // call back.
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    Device_RemoteFunc f{};
    f.hostAddr = INADDR_LOOPBACK;
    f.hostPort = ntohs(addr.sin_port);
    f.progNum = DEVICE_INTR;
    f.progVers = DEVICE_INTR_VERSION;
    f.progFamily = DEVICE_TCP;
    Device_Error de{};
    call(create_intr_chan, xdr_Device_RemoteFunc, &f, xdr_Device_Error, &de);
    ASSERT_EQ(de.error, 0);
    const int cfd = ::accept(lfd, nullptr, nullptr);
    ASSERT_GE(cfd, 0);

    // A 40-byte handle zero-filled after its text; all 40 bytes must come back in the interrupt
    // call.
    char handle[40] = "handle-bytes";
    Device_EnableSrqParms e{};
    e.lid = l.lid;
    e.enable = 1;
    e.handle.handle_len = 40;
    e.handle.handle_val = handle;
    call(device_enable_srq, xdr_Device_EnableSrqParms, &e, xdr_Device_Error, &de);
    ASSERT_EQ(de.error, 0);
    EXPECT_EQ(m_server.requestService(0x10), 1u);

    char buf[512];
    pollfd p{cfd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    const ssize_t n = ::recv(cfd, buf, sizeof buf, 0);
    ASSERT_GT(n, 4);
    XDR x;
    // RPC over TCP puts a 4-byte record mark before each record, so decoding starts after it.
    xdrmem_create(&x, buf + 4, static_cast<u_int>(n - 4), XDR_DECODE);
    rpc_msg m{};
    // xdr_callmsg decodes credentials into buffers the caller provides, so they must be set before
    // the call.
    char cred[MAX_AUTH_BYTES], verf[MAX_AUTH_BYTES];
    m.rm_call.cb_cred.oa_base = cred;
    m.rm_call.cb_verf.oa_base = verf;
    ASSERT_TRUE(xdr_callmsg(&x, &m));
    EXPECT_EQ(m.rm_call.cb_prog, static_cast<rpcprog_t>(DEVICE_INTR));
    // 30 is the VXI-11 device_intr_srq procedure.
    EXPECT_EQ(m.rm_call.cb_proc, 30u);
    Device_SrqParms s{};
    ASSERT_TRUE(xdr_Device_SrqParms(&x, &s));
    EXPECT_EQ(std::string(s.handle.handle_val, s.handle.handle_len), std::string(handle, 40));
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_Device_SrqParms), reinterpret_cast<char*>(&s));

    // The serial poll reports the request and clears it.
    Device_GenericParms g{};
    g.lid = l.lid;
    Device_ReadStbResp stb{};
    call(device_readstb, xdr_Device_GenericParms, &g, xdr_Device_ReadStbResp, &stb);
    // 0x50 is the 0x10 requested plus 0x40, the request-service bit; the second poll shows that
    // bit cleared.
    EXPECT_EQ(stb.stb, 0x50);
    call(device_readstb, xdr_Device_GenericParms, &g, xdr_Device_ReadStbResp, &stb);
    EXPECT_EQ(stb.stb, 0x10);
    ::close(cfd);
    ::close(lfd);
}

}  // namespace
}  // namespace qv::siminstr
