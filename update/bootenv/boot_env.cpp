#include "update/bootenv/boot_env.h"

#include "common/crc32.h"
#include "common/little_endian.h"
#include "common/held_signals.h"
#include "platform/unit_path.h"
#include "update/bootenv/boot_env_store.h"
#include "update/bootenv/env_flash_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// What the boot loader itself would use when neither copy is readable.
constexpr char default_environment[] =
    "bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
    "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm\0"
    "bootdelay=5\0"
    "baudrate=115200\0"
    "\0"; // with the literal's own zero: two after the last entry
static_assert(sizeof default_environment == 180);

constexpr EnvDevice make_device(const char* node)
{
    EnvDevice d;
    for (std::size_t i = 0; node[i] && i + 1 < d.node.size(); ++i)
        d.node[i] = node[i];
    d.offset = 0;
    d.size = 0x40000;
    d.erase_size = 0x80000;
    d.block_count = 1;
    return d;
}

constexpr std::array<EnvDevice, 2> env_device_table = {make_device(env_first_device), make_device("/dev/mtd2")};

// The object's buffers hold what the table asks of them.
constexpr bool fits_buffers(const EnvDevice& d)
{
    return d.size <= env_copy_max && d.erase_size <= env_erase_block_max && d.size <= d.erase_size;
}
static_assert(fits_buffers(env_device_table[0]) && fits_buffers(env_device_table[1]));

bool erased(const std::uint8_t* copy, std::uint32_t size)
{
    for (std::uint32_t i = 0; i < size; ++i) {
        if (copy[i] != 0xFF)
            return false;
    }
    return true;
}

std::uint32_t stored_crc(const std::uint8_t* copy)
{
    return load_le32(copy);
}

void store_crc(const BootEnv& env, std::uint8_t* copy)
{
    store_le32(copy, crc32_update(0, copy + env_data_offset, env_data_size(env)));
}

int choose_boolean(std::uint8_t flag0, std::uint8_t flag1)
{
    if (flag0 == env_flag_active && flag1 == env_flag_obsolete)
        return 0;
    if (flag0 == env_flag_obsolete && flag1 == env_flag_active)
        return 1;
    if (flag0 == flag1)
        return 0;
    if (flag0 == 0xFF)
        return 0;
    if (flag1 == 0xFF)
        return 1;
    return 0;
}

int choose_incremental(std::uint8_t flag0, std::uint8_t flag1)
{
    // A counter that wrapped from 255 to 0 is the newer one.
    if (flag0 == 0xFF && flag1 == 0)
        return 1;
    if (flag1 == 0xFF && flag0 == 0)
        return 0;
    return flag1 > flag0 ? 1 : 0;
}

enum class WalkEnd { list_end, unterminated };

struct WalkResult {
    WalkEnd end;
    std::uint32_t pos; // the list's closing zero byte
};

// Visits the entries of a data area in stored order. Never reads past the
// area; a list that runs to its end is reported as not terminated.
template <class Visit>
WalkResult walk(const std::uint8_t* data, std::uint32_t size, Visit visit)
{
    std::uint32_t pos = 0;
    while (pos < size) {
        if (data[pos] == 0)
            return {WalkEnd::list_end, pos};
        const void* zero = std::memchr(data + pos, 0, size - pos);
        if (!zero)
            break;
        visit(reinterpret_cast<const char*>(data + pos));
        pos = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(zero) - data) + 1;
    }
    std::fprintf(stderr, "## Error: environment not terminated\n");
    return {WalkEnd::unterminated, 0};
}

// Replaces or adds name=value in a data area, or removes the name when the
// value is nullptr. Every definition of the name goes, the other entries
// keep their order, and the new one is appended.
// Checks the room only after the old definitions are out, so a longer value
// can take their place; the caller throws the area away when this fails.
int apply_assignment(std::uint8_t* data, std::uint32_t size, const EnvAssignment& a)
{
    WalkResult r = walk(data, size, [](const char*) {});
    if (r.end == WalkEnd::unterminated) {
        errno = EINVAL;
        return -1;
    }
    std::uint32_t list_end = 0;
    for (std::uint32_t pos = 0; pos < r.pos;) {
        const char* entry = reinterpret_cast<const char*>(data + pos);
        const auto entry_len = static_cast<std::uint32_t>(std::strlen(entry)) + 1;
        if (!env_match(a.name, entry)) {
            std::memmove(data + list_end, entry, entry_len);
            list_end += entry_len;
        }
        pos += entry_len;
    }
    data[list_end] = 0;
    if (!a.value)
        return 0;

    std::size_t name_len = std::strlen(a.name);
    std::size_t value_len = std::strlen(a.value);
    std::size_t needed = name_len + value_len + 3; // "=", the entry's zero, the list's closing zero
    if (size - list_end < needed) {
        std::fprintf(stderr, "Error: environment overflow, \"%s\" deleted\n", a.name);
        return -1;
    }
    std::uint8_t* p = data + list_end;
    std::memcpy(p, a.name, name_len);
    p += name_len;
    *p++ = '=';
    std::memcpy(p, a.value, value_len);
    p += value_len;
    *p++ = 0;
    *p = 0;
    return 0;
}

} // namespace

bool env_crc_good(const BootEnv& env, const std::uint8_t* copy)
{
    return crc32_update(0, copy + env_data_offset, env_data_size(env)) == stored_crc(copy);
}

int env_choose_copy(EnvCopyState copy0, EnvCopyState copy1, FlagScheme scheme)
{
    if (copy0.crc_good != copy1.crc_good)
        return copy0.crc_good ? 0 : 1;
    if (!copy0.crc_good)
        return 0;
    if (scheme == FlagScheme::boolean)
        return choose_boolean(copy0.flag, copy1.flag);
    return choose_incremental(copy0.flag, copy1.flag);
}

std::uint32_t env_data_size(const BootEnv& env)
{
    std::uint32_t size = env.devices[env.current].size;
    return size > env_data_offset ? size - env_data_offset : 0;
}

const char* env_match(const char* name, const char* entry)
{
    for (; *name == *entry; ++name, ++entry) {
        if (*entry == '=')
            return entry + 1;
        if (*entry == '\0')
            return nullptr;
    }
    return (*name == '\0' && *entry == '=') ? entry + 1 : nullptr;
}

int env_device_setup(BootEnv& env)
{
    env.devices = env_device_table;
    for (const EnvDevice& d : env.devices) {
        struct stat st;
        if (::stat(platform::unit_path(d.node.data()).c_str(), &st) != 0) {
            std::fprintf(stderr, "Cannot access MTD device %s: %s\n", d.node.data(), std::strerror(errno));
            return -1;
        }
    }
    return 0;
}

int env_load(BootEnv& env)
{
    // A failed load leaves nothing behind that could be written back; the
    // buffers are only trusted once loaded is set.
    env.devices = {};
    env.current = 0;
    env.flag_scheme = FlagScheme::none;
    env.loaded = false;
    env.writable = false;
    if (env_device_setup(env) != 0)
        return -1;

    // Copy 0 waits in the scratch buffer while copy 1 is read.
    if (env_flash_io(env, O_RDONLY) != 0)
        return -1;
    const EnvCopyState state0{env_crc_good(env, env.image.data()), env.image[env_flag_offset]};
    std::uint8_t* const copy0 = env.scratch.data();
    std::memcpy(copy0, env.image.data(), env.devices[0].size);

    env.current = 1;
    if (env_flash_io(env, O_RDONLY) != 0)
        return -1;

    const std::uint8_t type0 = env.devices[0].flash_type;
    const std::uint8_t type1 = env.devices[1].flash_type;
    if (type0 == platform::mtd_type_nor && type1 == platform::mtd_type_nor) {
        env.flag_scheme = FlagScheme::boolean;
    } else if (type0 == platform::mtd_type_nand && type1 == platform::mtd_type_nand) {
        env.flag_scheme = FlagScheme::incremental;
    } else {
        std::fprintf(stderr, "Incompatible flash types!\n");
        return -1;
    }

    const EnvCopyState state1{env_crc_good(env, env.image.data()), env.image[env_flag_offset]};
    const int chosen = env_choose_copy(state0, state1, env.flag_scheme);
    env.crc_good = {state0.crc_good, state1.crc_good};
    env.writable = state0.crc_good || state1.crc_good ||
                   (erased(copy0, env.devices[0].size) && erased(env.image.data(), env.devices[1].size));
    if (!state0.crc_good && !state1.crc_good) {
        std::fprintf(stderr, "Warning: Bad CRC, using default environment\n");
        std::memcpy(copy0 + env_data_offset, default_environment, sizeof default_environment);
    }

    if (chosen == 0)
        std::memcpy(env.image.data(), copy0, env.devices[0].size);
    env.current = chosen;
    env.loaded = true;
    return 0;
}

const char* env_get(const BootEnv& env, const char* name)
{
    if (!env.loaded)
        return nullptr;
    const std::uint8_t* data = env.image.data() + env_data_offset;
    // The last definition, as the boot loader reads a name defined twice.
    const char* value = nullptr;
    walk(data, env_data_size(env), [&](const char* entry) {
        if (const char* found = env_match(name, entry))
            value = found;
    });
    return value;
}

int hs_printenv(const BootEnv& env)
{
    if (!env.loaded) {
        std::fprintf(stderr, "Error: environment not loaded\n");
        return -1;
    }
    WalkResult r = walk(env.image.data() + env_data_offset, env_data_size(env), [](const char* entry) {
        std::printf("%s\n", entry);
    });
    return r.end == WalkEnd::unterminated ? -1 : 0;
}

int env_set_all(BootEnv& env, std::span<const EnvAssignment> assignments)
{
    if (!env.loaded) {
        std::fprintf(stderr, "Error: environment not loaded, nothing written to flash\n");
        return -1;
    }
    if (!env.writable) {
        env_report_not_writable(env);
        return -1;
    }
    if (assignments.empty())
        return 0;

    // Edit a copy, so that a definition that does not fit leaves the
    // environment exactly as it was, in memory and on flash.
    const std::uint32_t size = env.devices[env.current].size;
    std::uint8_t* const edited = env.scratch.data();
    std::memcpy(edited, env.image.data(), size);
    for (const EnvAssignment& a : assignments) {
        if (apply_assignment(edited + env_data_offset, env_data_size(env), a) != 0)
            return -1;
    }
    std::memcpy(env.image.data(), edited, size);
    store_crc(env, env.image.data());

    int saved;
    {
        // The save runs to its end once begun.
        const held_signals::CriticalSection held;
        saved = env_flash_io(env, O_RDWR);
    }
    if (saved != 0) {
        std::fprintf(stderr, "Error: can't write fw_env to flash\n");
        return -1;
    }
    return 0;
}

int env_set(BootEnv& env, const char* name, const char* value)
{
    const EnvAssignment one[] = {{name, value}};
    return env_set_all(env, one);
}

bool env_copies_damaged(const BootEnv& env)
{
    return env.loaded && !env.writable;
}

EnvCopyHealth env_copy_health(const BootEnv& env)
{
    EnvCopyHealth health;
    health.loaded = env.loaded;
    for (std::size_t i = 0; i < env.crc_good.size(); ++i) {
        if (env.crc_good[i])
            ++health.good;
        else
            health.failed_device = env.devices[i].node.data();
    }
    return health;
}

void env_report_not_writable(const BootEnv& env)
{
    std::fprintf(stderr,
                 "no valid boot environment: neither copy (%s, %s) passes its CRC check, and they are not erased; "
                 "nothing is written to them\n",
                 env.devices[0].node.data(), env.devices[1].node.data());
}
