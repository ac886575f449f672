. "$VM_TESTS/host-image.sh"
random_file ker.bin $((300 * 1024 + 10))
random_file fs.bin $((700 * 1024 + 333))
printf 'doz configuration of the VM unit\n' >tool.bin
"$MKUPFW" --keygen release >/dev/null
"$MKUPFW" --keygen other >/dev/null
upgrade_image plain.bin 0.7.0.81 ker.bin fs.bin tool.bin
for key in release other; do
    "$MKUPFW" -o "$key.bin" --ker ker.bin --fs fs.bin --tool tool.bin --version-ker 0.7.0.81 \
        --version-fs 0.7.0.81 --version-tool 0.7.0.81 --date 2026-12-15 --sign "$key.key"
done
signing_key_id release.bin release.pub >release.id
padded_copy ker.bin ker.img
padded_copy fs.bin fs.img
