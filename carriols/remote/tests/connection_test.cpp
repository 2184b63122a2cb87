// The connection manager's pieces that need no server: how servers are told
// apart, and the service locator's name encoding.
#include "RemoteCarriol.h"

#include <gtest/gtest.h>

namespace {

using remotelink::CQvServiceLocator;
using remotelink::tServerKey;

TEST(ServerKey, HostsThatDoNotResolveAreKeptApartByTheirText) {
    // Both fail to resolve: with the address alone they would share a key,
    // and a request to one could reuse the other's connection.
    const tServerKey a = tServerKey::of("remote-a.invalid", 3537);
    const tServerKey b = tServerKey::of("remote-b.invalid", 3537);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, tServerKey::of("remote-a.invalid", 3537));
    EXPECT_NE(a, tServerKey::of("remote-a.invalid", 3538));
    // Resolved hosts are one server whatever their text.
    EXPECT_EQ(tServerKey::of("127.0.0.1", 3537), tServerKey::of("localhost", 3537));
}

TEST(ServiceLocator, ServiceNamesArePercentEncoded) {
    EXPECT_EQ(CQvServiceLocator::MangleName("a b/C::0-9"), "a%20b%2FC%3A%3A0%2D9");
    EXPECT_EQ(CQvServiceLocator::MangleName("\xff"), "%FF");
}

}  // namespace
