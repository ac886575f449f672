#include "update/acceptance/chipinfo.h"

#include "platform/i2c.h"
#include "update/bootenv/boot_env.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* dm2016_bus = "/dev/i2c-3";
constexpr unsigned long i2c_slave_request = 0x0703;
constexpr unsigned long dm2016_bus_address = 0xA0; // 8-bit form, as the board driver takes it
// The board driver's selections of register-address width and data width.
constexpr unsigned long i2c_address_width_request = 0x0709;
constexpr unsigned long i2c_data_width_request = 0x070A;
constexpr unsigned long i2c_width_one_byte = 0;

// At most the code's length; the caller's zero fill ends the text.
void copy_chipinfo(std::span<char> dest, const char* text)
{
    std::memcpy(dest.data(), text, strnlen(text, chipinfo_length));
}

} // namespace

int dm2016_open()
{
    int fd = platform::i2c_open(dm2016_bus);
    if (fd < 0) {
        std::printf("Unable to open i2c bus 3!!!\n");
        return fd;
    }
    platform::i2c_ioctl(fd, i2c_slave_request, dm2016_bus_address);
    return fd;
}

void dm2016_close(int fd)
{
    platform::i2c_close(fd);
}

int read_dm2016_eeprom(int fd, unsigned start, unsigned count, std::span<std::uint8_t> dest)
{
    if (dest.data() == nullptr || dest.size() < count)
        return -1;
    platform::i2c_ioctl(fd, i2c_address_width_request, i2c_width_one_byte);
    platform::i2c_ioctl(fd, i2c_data_width_request, i2c_width_one_byte);
    for (unsigned a = start; a < start + count; ++a) {
        std::uint8_t& byte = dest[a - start];
        byte = static_cast<std::uint8_t>(a);
        ssize_t n = platform::i2c_read(fd, &byte, 1);
        if (n < 0) {
            std::printf("dm2016 read addr 0x%x error. \n", a);
            return static_cast<int>(n);
        }
    }
    return 0;
}

int dm2016_is_present()
{
    int fd = dm2016_open();
    if (fd < 0)
        return 0;
    std::array<std::uint8_t, 1> scratch{};
    int present = read_dm2016_eeprom(fd, 0, 1, scratch) < 0 ? 0 : 1;
    dm2016_close(fd);
    return present;
}

int set_chipinfo(BootEnv& env, const char* text)
{
    if (!text)
        return -1;
    if (env_set(env, "chipinfo", text) != 0)
        return -1;
    const char* stored = env_get(env, "chipinfo");
    return (stored && std::strcmp(stored, text) == 0) ? 0 : -1;
}

int get_chipinfo(BootEnv& env, std::span<char> dest)
{
    if (dest.data() == nullptr || dest.size() <= chipinfo_length)
        return -1;
    if (const char* value = env_get(env, "chipinfo")) {
        copy_chipinfo(dest, value);
        return 0;
    }
    // Tried even when the bus did not open: the read then fails at address 0
    // and the default is used.
    std::array<std::uint8_t, chipinfo_length + 1> scratch{};
    int fd = dm2016_open();
    int rc = read_dm2016_eeprom(fd, 0, chipinfo_length, std::span(scratch).first(chipinfo_length));
    dm2016_close(fd);
    if (rc < 0) {
        // Not stored, so the EEPROM is tried again next time.
        copy_chipinfo(dest, chipinfo_default);
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(scratch.data());
    // The EEPROM's code is the unit's identity even when caching it in the
    // environment fails; the next run simply reads the EEPROM again.
    set_chipinfo(env, text);
    copy_chipinfo(dest, text);
    return 0;
}
