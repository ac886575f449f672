. "$VM_TESTS/host-image.sh"
random_file ker.bin $((600 * 1024 + 100))
random_file fs.bin $((1200 * 1024 + 777))
printf 'doz configuration of the VM unit\n' >tool.bin
"$MKUPFW" --keygen release >/dev/null
"$MKUPFW" -o release.bin --ker ker.bin --fs fs.bin --tool tool.bin --version-ker 0.7.0.82 \
    --version-fs 0.7.0.82 --version-tool 0.7.0.82 --date 2026-12-15 --sign release.key
signing_key_id release.bin release.pub >release.id
padded_copy ker.bin ker.img
padded_copy fs.bin fs.img
