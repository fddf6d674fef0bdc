#!/bin/sh
# Signs the test peer with a code-signing certificate made now:
#   sign_peer.sh <peer executable> <folder>
# leaves in <folder>: signed/ (the signed peer), tampered/ (the signed peer
# with one byte of its DOS stub changed after signing), unsigned/ (the peer
# as built), and the certificates (ca.pem, signer.pem). The key pair lives
# only as long as this run needs it.
set -eu
peer="$1"
out="$2"
name="$(basename "$peer")"
rm -rf "$out"
mkdir -p "$out/signed" "$out/tampered" "$out/unsigned"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$out/ca.pem" -days 2 \
  -subj "/O=Test/CN=Bus Test Code CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$work/signer.key" -out "$work/signer.csr" \
  -subj "/O=Test/CN=Bus Test Code Signer" 2>/dev/null
printf 'keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$work/ext"
openssl x509 -req -in "$work/signer.csr" -CA "$out/ca.pem" -CAkey "$work/ca.key" \
  -set_serial 7 -days 2 -extfile "$work/ext" -out "$out/signer.pem" 2>/dev/null
cat "$out/signer.pem" "$out/ca.pem" >"$work/chain.pem"

osslsigncode sign -certs "$work/chain.pem" -key "$work/signer.key" -n "bus test peer" \
  -h sha256 -in "$peer" -out "$out/signed/$name" >/dev/null

cp "$out/signed/$name" "$out/tampered/$name"
offset="$(grep -abo 'This program' "$out/tampered/$name" | head -n 1 | cut -d: -f1)"
printf 't' | dd of="$out/tampered/$name" bs=1 seek="$offset" conv=notrunc 2>/dev/null
cp "$peer" "$out/unsigned/$name"
echo "signed peer ready in $out"
