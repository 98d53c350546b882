#!/usr/bin/env bash
# Signs Windows PE files (.exe, .dll) in place with SHA-256 Authenticode through Debian's osslsigncode.
#
#   scripts/sign-pe.sh --configured   exit 0 when a code-signing key is given, 1 when not
#   scripts/sign-pe.sh <file>...      sign each file (replaced only once its signed copy is whole)
#
# The key comes from the environment only, never from a file of the build or a command line:
#   ZELVANE_CODESIGN_P12 (a PKCS#12 file) with ZELVANE_CODESIGN_PASSWORD, or
#   ZELVANE_CODESIGN_CERT and ZELVANE_CODESIGN_KEY (PEM; ZELVANE_CODESIGN_PASSWORD when the key is
#   encrypted). ZELVANE_TIMESTAMP_URL, when set, names an RFC 3161 timestamp server; without it the
#   signatures carry no timestamp (and stop being valid when the certificate expires).
# The password reaches osslsigncode through a pipe (-readpass), so it never shows in a process list.
set -euo pipefail

configured() {
    [[ -n ${ZELVANE_CODESIGN_P12:-} || (-n ${ZELVANE_CODESIGN_CERT:-} && -n ${ZELVANE_CODESIGN_KEY:-}) ]]
}

if [[ ${1:-} == --configured ]]; then
    configured
    exit
fi
if ! configured; then
    echo "sign-pe: no code-signing key (ZELVANE_CODESIGN_P12, or ZELVANE_CODESIGN_CERT and ZELVANE_CODESIGN_KEY)" >&2
    exit 1
fi
command -v osslsigncode >/dev/null || {
    echo "sign-pe: osslsigncode not found (scripts/setup-debian.sh installs it)" >&2
    exit 1
}

key_args=()
if [[ -n ${ZELVANE_CODESIGN_P12:-} ]]; then
    key_args=(-pkcs12 "$ZELVANE_CODESIGN_P12")
else
    key_args=(-certs "$ZELVANE_CODESIGN_CERT" -key "$ZELVANE_CODESIGN_KEY")
fi
pass_args=()
[[ -z ${ZELVANE_CODESIGN_PASSWORD:-} ]] || pass_args=(-readpass /dev/stdin)
stamp_args=()
[[ -z ${ZELVANE_TIMESTAMP_URL:-} ]] || stamp_args=(-ts "$ZELVANE_TIMESTAMP_URL")

for file in "$@"; do
    signed="$file.signing"
    rm -f "$signed"
    if ! printf '%s' "${ZELVANE_CODESIGN_PASSWORD:-}" | osslsigncode sign "${key_args[@]}" "${pass_args[@]}" \
        -h sha256 -n "Zelvane 프로모션 수집기" "${stamp_args[@]}" -in "$file" -out "$signed" >"$signed.log" 2>&1; then
        echo "sign-pe: signing $file failed:" >&2
        cat "$signed.log" >&2
        rm -f "$signed" "$signed.log"
        exit 1
    fi
    rm -f "$signed.log"
    chmod --reference="$file" "$signed"
    mv -f "$signed" "$file"
done
