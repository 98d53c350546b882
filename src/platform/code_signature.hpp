#pragma once

// Authenticode signatures of program files: whether a file is signed, whether the system trusts
// the signature, and who signed it. Windows: WinVerifyTrust and the signer certificate of the
// signature (wintrust, crypt32). POSIX has no such signatures: every file reads as unsigned.

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

enum class SignatureState {
    unsigned_file, // no signature at all (a development or test build)
    valid,         // the system trusts the signature and the file's bytes match it
    invalid,       // signed, but the signature, the file's bytes or the certificate chain fail
};

struct CodeSignature
{
    SignatureState state = SignatureState::unsigned_file;
    // The signer's certificate (DER) and its display name, when the file carries a signature whose
    // signer could be read, valid or not.
    std::optional<std::string> signer_certificate;
    std::string signer_name;
    // Why a signature is invalid: the system's text with its code; empty otherwise.
    std::string problem;
};

// Checks the file's signature without any user interface. The revocation check covers the whole
// chain where the machine can reach the revocation lists; a machine that cannot (offline, or a
// certificate without a list) still gets every other check, and a revoked certificate always
// fails. Blocks for as long as that check takes. Never throws but std::bad_alloc.
CodeSignature code_signature(const std::filesystem::path& file);

} // namespace platform
