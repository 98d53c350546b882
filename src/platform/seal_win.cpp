#include <windows.h>

#include <dpapi.h>

#include "platform/detail/win_text.hpp"
#include "platform/platform.hpp"

namespace platform {

namespace {

constexpr std::string_view FAILURE = "윈도우 DPAPI 실패";

struct LocalDeleter
{
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};

// Borrows the bytes, so the view must outlive the blob. The const_cast is there because DATA_BLOB
// has no const form; DPAPI only reads its inputs.
DATA_BLOB blob_over(std::string_view bytes)
{
    DATA_BLOB blob;
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

// DPAPI allocates the output with LocalAlloc. Owning it before the copy frees it even if building
// the string throws.
std::string take(DATA_BLOB& output)
{
    std::unique_ptr<void, LocalDeleter> owned(output.pbData);
    return std::string(reinterpret_cast<const char*>(output.pbData), output.cbData);
}

} // namespace

std::string seal(std::string_view bytes, std::string_view entropy, std::string_view description)
{
    DATA_BLOB input = blob_over(bytes);
    DATA_BLOB extra = blob_over(entropy);
    DATA_BLOB output{};
    std::wstring wide_description = widen(description);
    if (!CryptProtectData(&input, wide_description.c_str(), &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &output))
        throw OsError::with_message(std::string(FAILURE), static_cast<int>(GetLastError()));
    return take(output);
}

std::string unseal(std::string_view sealed, std::string_view entropy)
{
    DATA_BLOB input = blob_over(sealed);
    DATA_BLOB extra = blob_over(entropy);
    DATA_BLOB output{};
    if (!CryptUnprotectData(&input, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output))
        throw OsError::with_message(std::string(FAILURE), static_cast<int>(GetLastError()));
    return take(output);
}

SealTrial seal_trial(std::string_view bytes, std::string_view entropy, std::string_view description)
{
    // DPAPI keeps its keys itself: nothing of ours is written.
    SealTrial trial;
    trial.sealed = seal(bytes, entropy, description);
    trial.opened = unseal(trial.sealed, entropy);
    return trial;
}

} // namespace platform
