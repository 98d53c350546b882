/*
 * Checks a table of error codes and flag words against the failure class that
 * winhttp_failure_class returns for each pair. The codes stand as plain numbers, so the table
 * needs no Windows header. Code 12175 is the one listed with flags other than zero, and there the
 * flags decide between certificate and tls.
 */
#include <gtest/gtest.h>

#include "platform/http_exchange.hpp"

namespace {

using platform::HttpFailureClass;

// The WinHTTP and Winsock codes the Windows exchange meets, by the class each one reports.
TEST(HttpFailureClass, WinHttpAndWinsockCodesMapToTheirClass)
{
    // A certificate bit outweighs the channel bit: 0x08 | 0x80000000 expects certificate, while
    // 0x80000000 alone, or no flag, expects tls.
    constexpr unsigned long CN_INVALID = 0x10;
    constexpr unsigned long INVALID_CA = 0x08;
    constexpr unsigned long CHANNEL_ERROR = 0x80000000;
    struct Case
    {
        unsigned long code;
        unsigned long flags;
        HttpFailureClass expected;
    } cases[] = {
        {12002, 0, HttpFailureClass::timeout},
        {10060, 0, HttpFailureClass::timeout},
        {12007, 0, HttpFailureClass::unresolved},
        {12029, 0, HttpFailureClass::refused},
        {10061, 0, HttpFailureClass::refused},
        {12030, 0, HttpFailureClass::dropped},
        {12152, 0, HttpFailureClass::dropped},
        {10054, 0, HttpFailureClass::dropped},
        {10053, 0, HttpFailureClass::dropped},
        {12175, CN_INVALID, HttpFailureClass::certificate},
        {12175, INVALID_CA | CHANNEL_ERROR, HttpFailureClass::certificate},
        {12175, CHANNEL_ERROR, HttpFailureClass::tls},
        {12175, 0, HttpFailureClass::tls},
        {12157, 0, HttpFailureClass::tls},
        {12045, 0, HttpFailureClass::certificate},
        {12038, 0, HttpFailureClass::certificate},
        {12005, 0, HttpFailureClass::other},
        {5, 0, HttpFailureClass::other},
    };
    // EXPECT_EQ does not stop the test, so one run reports each row that fails, with its code and
    // flags.
    for (const auto& c : cases)
        EXPECT_EQ(platform::winhttp_failure_class(c.code, c.flags), c.expected) << c.code << " flags " << c.flags;
}

} // namespace
