#include "auto_update/auto_update.hpp"

namespace auto_update {

namespace {

[[noreturn]] void refuse(std::string* why, std::string reason)
{
    if (why != nullptr)
        *why = std::move(reason);
    throw UpdateError(code::PACKAGE_SIGNATURE_MISMATCH);
}

} // namespace

SignerCheck check_installer_signer(const std::filesystem::path& program, const std::filesystem::path& installer,
                                   const SignatureReader& read, std::string* why)
{
    auto signature_of = [&read](const std::filesystem::path& file) {
        return read ? read(file) : platform::code_signature(file);
    };
    platform::CodeSignature own = signature_of(program);
    if (own.state == platform::SignatureState::unsigned_file)
        return SignerCheck::program_unsigned;
    // A signed program pins its signer even when its own chain no longer holds (an expired
    // certificate): the installer must then come from that signer and be valid now.
    if (!own.signer_certificate)
        refuse(why, "실행 중인 프로그램의 서명자를 읽지 못함");

    platform::CodeSignature offered = signature_of(installer);
    switch (offered.state) {
    case platform::SignatureState::unsigned_file:
        refuse(why, "서명 없음");
    case platform::SignatureState::invalid:
        refuse(why, "서명이 유효하지 않음 (" + offered.problem + ")");
    case platform::SignatureState::valid:
        break;
    }
    if (!offered.signer_certificate || *offered.signer_certificate != *own.signer_certificate)
        refuse(why, "다른 서명자: " + offered.signer_name);
    return SignerCheck::same_signer;
}

} // namespace auto_update
