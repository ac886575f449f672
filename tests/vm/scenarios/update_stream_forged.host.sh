. "$VM_TESTS/host-image.sh"
random_file ker.bin $((300 * 1024 + 10))
random_file fs.bin $((700 * 1024 + 333))
printf 'doz configuration of the VM unit\n' >tool.bin
"$MKUPFW" --keygen release >/dev/null
"$MKUPFW" -o release.bin --ker ker.bin --fs fs.bin --tool tool.bin --version-ker 0.7.0.83 \
    --version-fs 0.7.0.83 --version-tool 0.7.0.83 --date 2026-12-15 --sign release.key

le32() { # file offset
    od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '
}
# The manifest's signature zeroed: bytes L - 64 to L of the manifest at 2048.
cp release.bin forged.bin
signature_at=$((2048 + $(le32 release.bin $((2048 + 12))) - 64))
head -c 64 /dev/zero | dd of=forged.bin bs=1 seek=$signature_at conv=notrunc status=none
# One byte inside block 2 of the root filesystem (slot 3 of the header).
cp release.bin changed.bin
at=$(($(le32 release.bin $((3 * 80))) + 2 * 131072 + 1000))
printf '\x5a' | dd of=changed.bin bs=1 seek=$at conv=notrunc status=none
cmp -s release.bin changed.bin && { echo "changed.bin is not changed" >&2; exit 1; }
true
