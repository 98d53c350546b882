#pragma once

// Changes to the user's system settings for the tests of the HTTPS client only; the product never
// links these. Each object undoes its change when destroyed.

#include <optional>
#include <string>
#include <string_view>

namespace platform::test_hooks {

// Trusts a CA certificate (PEM text) for this user while the object lives. Windows: the
// certificate goes into the CurrentUser ROOT store (a real PC asks the user first; Wine does not)
// and out again. POSIX: nothing, the tests point SSL_CERT_FILE at the CA. Throws std::runtime_error
// when the store refuses it.
class ScopedRootTrust
{
public:
    explicit ScopedRootTrust(std::string_view pem);
    ~ScopedRootTrust();
    ScopedRootTrust(const ScopedRootTrust&) = delete;
    ScopedRootTrust& operator=(const ScopedRootTrust&) = delete;

private:
    std::string der_; // the certificate as added, to find it again
};

// Sets the user's named proxy ("host:port") and bypass list while the object lives. Windows: the
// DefaultConnectionSettings value of the user's Internet Settings, which WinHTTP reads, restored
// (or removed) afterwards. POSIX: not supported (the environment's proxy variables serve there);
// supported() is false and nothing changes.
class ScopedUserProxy
{
public:
    ScopedUserProxy(const std::string& proxy, const std::string& bypass);
    ~ScopedUserProxy();
    ScopedUserProxy(const ScopedUserProxy&) = delete;
    ScopedUserProxy& operator=(const ScopedUserProxy&) = delete;

    static bool supported() noexcept;

private:
    std::optional<std::string> previous_; // the value before, absent when there was none
    bool changed_ = false;
};

// A full disk for this process while the object lives: the first `writes_left` writes of the
// program's file writers (DurableFile, append_to_file) succeed, every later one fails with ENOSPC
// (Windows: ERROR_DISK_FULL). With `small_appends_fit`, appends of up to 4 KiB (a log line) still
// succeed, as they do in the free end of a file's last block. One at a time.
class ScopedFullDisk
{
public:
    explicit ScopedFullDisk(long writes_left, bool small_appends_fit = false) noexcept;
    ~ScopedFullDisk();
    ScopedFullDisk(const ScopedFullDisk&) = delete;
    ScopedFullDisk& operator=(const ScopedFullDisk&) = delete;
};

// True when the process runs under Wine, whose WinHTTP cannot show some failures as Windows does.
bool under_wine() noexcept;

} // namespace platform::test_hooks
