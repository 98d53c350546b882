#include "platform/code_signature.hpp"

namespace platform {

CodeSignature code_signature(const std::filesystem::path&)
{
    return {};
}

} // namespace platform
