#!/usr/bin/env bash
# A throw-away code-signing CA and certificate, for checks only (CI, scripts/windows-installer-check.sh):
#   scripts/make-test-codesign.sh <folder> [<subject CN>]
# writes <folder>/ca.pem (the CA's certificate), <folder>/cert.pem and <folder>/key.pem (the signer,
# PEM), <folder>/signer.p12 (the same, PKCS#12, password in <folder>/signer.pass) and
# <folder>/other.pem with <folder>/other-key.pem (another signer under the same CA, "Someone Else").
# RSA keys: Wine's crypt32 reads RSA signatures reliably. Never use these for a release.
set -euo pipefail

out=${1:?usage: make-test-codesign.sh <folder> [<subject CN>]}
name=${2:-Zelvane Test Signer}
mkdir -p "$out"
cd "$out"
umask 077

cat >ext.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca-key.pem -out ca.pem -days 30 \
    -subj "/CN=$name CA/O=Zelvane Test" -config ext.cnf -extensions ca >/dev/null 2>&1
issue() { # <key file> <certificate file> <CN>
    openssl req -newkey rsa:2048 -nodes -keyout "$1" -out signer.csr -subj "/CN=$3/O=Zelvane Test" >/dev/null 2>&1
    openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -out "$2" -days 30 \
        -extfile ext.cnf -extensions signer >/dev/null 2>&1
}
issue key.pem cert.pem "$name"
issue other-key.pem other.pem "Someone Else"
openssl rand -hex 12 >signer.pass
openssl pkcs12 -export -inkey key.pem -in cert.pem -certfile ca.pem -out signer.p12 -passout file:signer.pass
rm -f signer.csr ext.cnf ca.srl
