#pragma once

// What the firmware listing of --show prints for the records the listing
// tests store (uboot with a version and size, ker1 without a size, fs1
// without a version, fs2 with both) when the boot arguments name fs2 and
// mount the root over NFS.
inline constexpr const char* listed_firmware_records = "Trevisk update version: 1.0.1 \n"
                                                       "uboot:\n"
                                                       "\tversion = 1.2.3.4\n"
                                                       "\tsize    = 0x00040000 (256 K)\n"
                                                       "\tdate    = 2024/10/5\n"
                                                       "fs1:(nfs)\n"
                                                       "\tversion = 0.0.0.0\n"
                                                       "\tsize    = 0x00000401 (1 K)\n"
                                                       "\tdate    = 2025/12/31\n"
                                                       "fs2:(current)\n"
                                                       "\tversion = 10.11.12.13\n"
                                                       "\tsize    = 0x02800000 (40960 K)\n"
                                                       "\tdate    = 2025/1/10\n";
