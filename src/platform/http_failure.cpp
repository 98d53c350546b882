#include "platform/detail/http_text.hpp"
#include "platform/http_exchange.hpp"

namespace platform {

std::string trimmed_head_text(std::string_view text)
{
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos)
        return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

HttpFailure::HttpFailure(HttpFailureClass kind, long code, const std::string& text, std::string tls_reason)
    : std::runtime_error(text), kind_(kind), code_(code), tls_reason_(std::move(tls_reason))
{
}

// Plain numbers, so that the table is the same (and tested) on every system.
HttpFailureClass winhttp_failure_class(unsigned long code, unsigned long secure_flags) noexcept
{
    // WINHTTP_CALLBACK_STATUS_FLAG_*: every flag but SECURITY_CHANNEL_ERROR names the certificate.
    constexpr unsigned long CERTIFICATE_FLAGS =
        0x00000001 | 0x00000002 | 0x00000004 | 0x00000008 | 0x00000010 | 0x00000020 | 0x00000040;
    switch (code) {
    case 12002: // ERROR_WINHTTP_TIMEOUT
    case 10060: // WSAETIMEDOUT
        return HttpFailureClass::timeout;
    case 12007: // ERROR_WINHTTP_NAME_NOT_RESOLVED
    case 11001: // WSAHOST_NOT_FOUND
        return HttpFailureClass::unresolved;
    case 12029: // ERROR_WINHTTP_CANNOT_CONNECT
    case 10061: // WSAECONNREFUSED
        return HttpFailureClass::refused;
    case 12030: // ERROR_WINHTTP_CONNECTION_ERROR
    case 12152: // ERROR_WINHTTP_INVALID_SERVER_RESPONSE
    case 10054: // WSAECONNRESET
    case 10053: // WSAECONNABORTED
        return HttpFailureClass::dropped;
    case 12175: // ERROR_WINHTTP_SECURE_FAILURE: the flags tell a certificate from the channel
        return (secure_flags & CERTIFICATE_FLAGS) != 0 ? HttpFailureClass::certificate : HttpFailureClass::tls;
    case 12037: // ERROR_WINHTTP_SECURE_CERT_DATE_INVALID
    case 12038: // ERROR_WINHTTP_SECURE_CERT_CN_INVALID
    case 12045: // ERROR_WINHTTP_SECURE_INVALID_CA
    case 12057: // ERROR_WINHTTP_SECURE_CERT_REV_FAILED
    case 12169: // ERROR_WINHTTP_SECURE_INVALID_CERT
    case 12170: // ERROR_WINHTTP_SECURE_CERT_REVOKED
    case 12179: // ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE
        return HttpFailureClass::certificate;
    case 12157: // ERROR_WINHTTP_SECURE_CHANNEL_ERROR
    case 12044: // ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED
        return HttpFailureClass::tls;
    default:
        return HttpFailureClass::other;
    }
}

} // namespace platform
