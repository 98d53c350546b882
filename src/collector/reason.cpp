/*
 * Turns a caught failure into one short phrase for the user. reason() rethrows the exception
 * pointer so that the catch clauses can sort it: connection failures by cause, file-system errors
 * by whether the disk is full, the rest by their own message. The first matching clause wins, so
 * the catch-all has to stay last.
 */
#include <filesystem>

#include "collector/failure.hpp"
#include "collector/home_check.hpp"
#include "collector/http.hpp"
#include "collector/text.hpp"
#include "platform/platform.hpp"

namespace collector {

namespace {

constexpr std::size_t REASON_LIMIT = 100;

} // namespace

std::string reason(const std::exception_ptr& failure)
{
    using Cause = ConnectionError::Cause;
    try {
        std::rethrow_exception(failure);
    } catch (const ConnectionError& error) {
        switch (error.cause()) {
        case Cause::timeout:
            return "시간 초과";
        case Cause::unresolved:
            return "주소를 찾지 못함(인터넷 연결 확인)";
        case Cause::certificate:
            return "보안 인증서 확인 실패";
        case Cause::tls:
            return "보안 연결 실패(" + (error.tls_code().empty() ? "SSLError" : error.tls_code()) + ")";
        case Cause::refused:
            return "연결 거부";
        case Cause::dropped:
            return "연결 끊김";
        case Cause::other:
            break;
        }
        std::string text = error.message();
        // A connection error without a message is shown by its kind, so the phrase does not come
        // out blank here.
        return first_chars(text.empty() ? std::string(error.kind()) : text, REASON_LIMIT);
    } catch (const std::filesystem::filesystem_error& error) {
        // Our own path, never cut: the user has to find the disk that is full.
        if (platform::is_disk_full(error.code()))
            return std::string(DISK_FULL) + " (" + platform::path_to_utf8(error.path1()) + ")";
        return first_chars(message_of(error), REASON_LIMIT);
    } catch (...) {
        // Rethrown a second time because catch (...) gives no object to read. Something not
        // derived from std::exception leaves the message empty and is named by failure_kind().
        std::string message;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            message = message_of(error);
        } catch (...) {
        }
        return first_chars(message.empty() ? failure_kind(failure) : message, REASON_LIMIT);
    }
}

} // namespace collector
